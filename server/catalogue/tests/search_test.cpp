/*
 * Runs the catalogue's search and artist pages against a local origin that plays both Deezer and
 * Spotify, then compares the encoded JSON, the errors and the requests sent. The Search fixture
 * points settings() at the origin, builds two small libraries on disk and lets answer() look up
 * each request in the map that set() fills. A test sets its replies first, then calls
 * search::search, getArtist or a route, and checks the outcome and often targets() too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "server/catalogue/search.h"
#include "server/catalogue/services.h"
#include "server/core/settings.h"
#include "server/music/libraries.h"
#include "server/catalogue/tests/origin.h"

namespace groovance {
namespace {

namespace fs = std::filesystem;
using namespace search;
using test::Asked;
using test::Origin;
using test::Reply;

// Artist 28 has a blank picture and no fan count, and both keys are then left out of the expected
// answer.
constexpr const char* kArtists =
    R"({"data":[{"id":27,"name":"Marta Vell","picture_medium":"pm27","picture_big":"pb27","nb_fan":1200},
                {"id":28,"name":"Marta Vella","picture_medium":""}],"total":2})";
// The j delimiter is needed because a title such as "Harbour Lights (Live)" ends in a bracket and
// a quote, which would close a plain raw string.
constexpr const char* kAlbums =
    R"j({"data":[{"id":302,"title":"Harbour Lights","artist":{"id":27,"name":"Marta Vell"},"cover_xl":"xl302",
                 "cover_medium":"m302","release_date":"1999-05-01","record_type":"album","nb_tracks":12},
                {"id":303,"title":"Harbour Lights (Deluxe Edition)","artist":{"name":"Marta Vell"},"record_type":"album"},
                {"id":310,"title":"Harbour Lights (Live)","artist":{"name":"Marta Vell"}}]})j";
constexpr const char* kTracks =
    R"({"data":[{"id":3021,"title":"Lonely Signal","duration":201,"artist":{"id":27,"name":"Marta Vell"},
                 "album":{"id":302,"title":"Harbour Lights","cover_medium":"m302"}}]})";

// Deezer under /dz, Spotify under /v1; answers set per test by target (path and query).
class Search : public testing::Test {
protected:
    void SetUp() override {
        // An answer kept from an earlier test could be served without a request, and checks on the
        // requests sent would then fail.
        catalogueCache().clear();
        settings().deezerAPI = origin.base() + "/dz";
        settings().spotifyAPI = origin.base() + "/v1";
        settings().spotifyTokenURL = origin.base() + "/api/token";
        settings().spotifyClientID = "id";
        settings().spotifyClientSecret = "secret";

        root = log.root + "/libs";
        fs::create_directories(root + "/main/Marta Vell/Harbour Lights");
        // Anna has the same album title under another artist, so matching on the title alone would
        // mark Marta Vell's album as hers.
        fs::create_directories(root + "/anna/Someone Else/Harbour Lights");
        // The temporary stream is destroyed at the end of this statement, so the file is written
        // out before loadLibraries reads it.
        std::ofstream(root + "/libraries.json") << R"({"Libraries": {
            "main": {"name": "Main", "music": ")" << root << R"(/main"},
            "anna": {"name": "Anna", "music": ")" << root << R"(/anna"}}})";
        ASSERT_TRUE(libraries::loadLibraries(root + "/libraries.json"));
        libraries::indexLibrary();
    }

    void set(const std::string& target, Reply r) {
        std::lock_guard hold(lock);
        replies[target] = std::move(r);
    }
    // The token request is granted without setup. After that an exact match on path and query
    // wins; a Deezer target left unset gets an empty list, anything else 404. A test can therefore
    // skip Deezer targets it does not care about, but an unset Spotify lookup fails.
    Reply answer(const Asked& a) {
        if (a.target == "/api/token") return {.body = R"({"access_token":"tok","expires_in":3600})"};
        std::lock_guard hold(lock);
        if (auto it = replies.find(a.target); it != replies.end()) return it->second;
        if (a.target.starts_with("/dz/")) return {.body = R"({"data":[]})"};
        return {.status = 404, .body = "{}"};
    }
    // Sorted, so comparisons do not depend on the order in which requests reached the origin.
    std::vector<std::string> targets(std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& a : origin.asked())
            if (a.target.starts_with(prefix)) out.push_back(a.target);
        std::sort(out.begin(), out.end());
        return out;
    }
    const libraries::Library& lib(std::string_view key) { return *libraries::libNamed(key); }

    test::ScratchLog log;  // first: restores settings() last
    std::string root;
    std::mutex lock;
    std::map<std::string, Reply> replies;
    // Declared last so that it is destroyed first, while the map and the lock its handler uses
    // still exist.
    Origin origin{[this](const Asked& a) { return answer(a); }};
};

TEST_F(Search, EmptyTextAnswersEmptyArraysWithoutFetching) {
    auto got = search::search("", lib("main"));
    ASSERT_TRUE(got);
    EXPECT_EQ(json::encode(*got), R"({"artists":[],"albums":[],"tracks":[]})");
    EXPECT_TRUE(origin.asked().empty());
}

// The cut counts characters, not bytes: 150 times é is 300 bytes, and the 100 kept are 200 bytes,
// each sent as a %XX escape.
TEST_F(Search, RouteCutsTheTextTo100CharactersAndEncodesIt) {
    std::string e150, e100;
    for (int i = 0; i < 150; ++i) e150 += "%C3%A9";  // é, two bytes each
    for (int i = 0; i < 100; ++i) e100 += "%C3%A9";
    struct Case {
        const char* name;
        std::string query, q;
    };
    // In the second query a plus stands for a blank and %2B for a real plus. The text is "AC/DC +
    // x", and its blanks go out as %20.
    const Case kCases[] = {
        {"150 characters", "q=" + e150, e100},
        {"blanks, plus and slash", "q=AC%2FDC+%2B+x", "AC%2FDC%20%2B%20x"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        origin.forget();
        auto r = http::memoryRequest("GET", "/api/search?" + c.query);
        http::Response w;
        Call call{.w = w, .r = r, .who = {}, .l = &lib("main"), .path = {"/api/search"}};
        auto got = searchRoute(call);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->body, R"({"artists":[],"albums":[],"tracks":[]})");
        // In sorted order the album and artist searches precede the track search, because a slash
        // sorts before a question mark.
        EXPECT_EQ(targets("/dz/"), (std::vector<std::string>{"/dz/search/album?q=" + c.q + "&limit=16",
                                                             "/dz/search/artist?q=" + c.q + "&limit=8",
                                                             "/dz/search?q=" + c.q + "&limit=10"}));
        // Deezer found nothing, so Spotify was asked too.
        EXPECT_EQ(targets("/v1/"), (std::vector<std::string>{"/v1/search?type=artist,album,track&limit=10&q=" + c.q}));
    }
}

TEST_F(Search, DeezerResultsInTheirOrderMarkedForTheCallersLibrary) {
    set("/dz/search/artist?q=Marta%20Vell&limit=8", {.body = kArtists});
    set("/dz/search/album?q=Marta%20Vell&limit=16", {.body = kAlbums});
    set("/dz/search?q=Marta%20Vell&limit=10", {.body = kTracks});
    struct Case {
        const char* lib;
        const char* in302;
        const char* in303;
    };
    // The Deluxe Edition counts as owned through the plain Harbour Lights folder, while the Live
    // record stays false for both callers. The cache is not cleared between the cases, so the
    // marks must be worked out per library, not kept from the first answer.
    const Case kCases[] = {{"main", "true", "true"}, {"anna", "false", "false"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.lib);
        auto got = search::search("Marta Vell", lib(c.lib));
        ASSERT_TRUE(got) << got.error().message;
        // The year is the front of release_date: 1999-05-01 gives 1999, and a missing date gives
        // an empty string, not a missing key. The album cover comes from cover_xl, but a track's
        // album shows cover_medium.
        EXPECT_EQ(json::encode(*got),
                  std::string(R"({"artists":[{"id":27,"name":"Marta Vell","picture":"pm27","fans":1200},{"id":28,"name":"Marta Vella"}],)")
                      + R"("albums":[{"id":302,"title":"Harbour Lights","artist":"Marta Vell","cover":"xl302","coverSmall":"m302",)"
                      + R"("year":"1999","type":"album","tracks":12,"inLibrary":)" + c.in302 + "},"
                      + R"j({"id":303,"title":"Harbour Lights (Deluxe Edition)","artist":"Marta Vell","year":"","type":"album","inLibrary":)j" + c.in303 + "},"
                      + R"j({"id":310,"title":"Harbour Lights (Live)","artist":"Marta Vell","year":"","inLibrary":false}],)j"
                      + R"("tracks":[{"id":3021,"title":"Lonely Signal","artist":"Marta Vell","duration":201,)"
                      + R"("album":{"id":302,"title":"Harbour Lights","cover":"m302"}}]})");
    }
    EXPECT_TRUE(targets("/v1/").empty());  // Deezer had artists and albums: Spotify is not asked
}

// A track alone does not keep Spotify from being asked. When Spotify answers, its lists replace
// Deezer's, so track 3021 disappears; when it cannot, the caller still gets Deezer's track and no
// error.
TEST_F(Search, SpotifyIsAskedOnlyWhenDeezerHasNeitherArtistNorAlbum) {
    set("/dz/search?q=Lonely%20Signal&limit=10", {.body = kTracks});
    set("/v1/search?type=artist,album,track&limit=10&q=Lonely%20Signal",
        {.body = R"({"artists":{"items":[{"id":"4mSp","name":"Solenne Ardent","images":[{"url":"L"},{"url":"M"},{"url":"S"}]}]},
            "albums":{"items":[{"id":"7alb","name":"Harbour Lights","artists":[{"name":"Marta Vell"}],"images":[{"url":"only"}],
                                "release_date":"2020-01-01","album_type":"single","total_tracks":5}]},
            "tracks":{"items":[{"id":"9trk","name":"Lonely Signal","duration_ms":200500,"artists":[{"name":"Solenne Ardent"},{"name":"B"}],
                                "album":{"id":"7alb","name":"Harbour Lights","images":[{"url":"L"},{"url":"M"}]}},
                               {"id":"9bare","name":"No Credit","duration_ms":200499,"album":{"id":"7alb","name":"Harbour Lights"}}]}})"});
    const std::string deezerOnly =
        R"({"artists":[],"albums":[],"tracks":[{"id":3021,"title":"Lonely Signal","artist":"Marta Vell","duration":201,)"
        R"("album":{"id":302,"title":"Harbour Lights","cover":"m302"}}]})";
    struct Case {
        const char* name;
        std::string id, secret;
        int spotifyStatus;
        std::string json, logLine;  // logLine empty: nothing logged
    };
    // Durations round to the nearest second: 200500 ms gives 201, 200499 gives 200. A single with
    // five tracks is shown as an ep. The picture is the second image, or the sole one if there is
    // just one, and the first credited artist is used.
    const Case kCases[] = {
        {"Spotify answers", "id", "secret", 200,
         R"({"artists":[{"id":"sp:4mSp","name":"Solenne Ardent","picture":"M"}],)"
         R"("albums":[{"id":"sp:7alb","title":"Harbour Lights","artist":"Marta Vell","cover":"only","coverSmall":"only","year":"2020",)"
         R"("type":"ep","tracks":5,"inLibrary":true}],)"
         R"("tracks":[{"id":"sp:9trk","title":"Lonely Signal","artist":"Solenne Ardent","duration":201,"album":{"id":"sp:7alb","title":"Harbour Lights","cover":"M"}},)"
         R"({"id":"sp:9bare","title":"No Credit","duration":200,"album":{"id":"sp:7alb","title":"Harbour Lights"}}],"source":"spotify"})",
         ""},
        {"only the client id", "id", "", 200, deezerOnly, "spotify Spotify not configured"},
        {"Spotify fails", "id", "secret", 503, deezerOnly, "spotify " + origin.host() + " 503"},
        {"not configured at all", "", "secret", 200, deezerOnly, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The text is the same in each case, so the cache has to be emptied for Spotify to be
        // tried again.
        catalogueCache().clear();
        fs::remove(log.root + "/groovance.log");
        origin.forget();
        settings().spotifyClientID = c.id;
        settings().spotifyClientSecret = c.secret;
        // This reply stays set for the last case, which sends nothing to Spotify and so is not
        // affected.
        if (c.spotifyStatus != 200) set("/v1/search?type=artist,album,track&limit=10&q=Lonely%20Signal", {.status = c.spotifyStatus, .body = "{}"});
        auto got = search::search("Lonely Signal", lib("main"));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(json::encode(*got), c.json);
        EXPECT_EQ(log.lines(), c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine});
        // An id without a secret leaves a line in the log; a secret without an id counts as not
        // configured and logs nothing.
        bool configured = !c.id.empty() && !c.secret.empty();
        EXPECT_EQ(targets("/v1/").size(), configured ? 1u : 0u);
    }
}

// Artists are checked first, then albums, then tracks. A Deezer error also ends the search, so
// Spotify is not asked in its place.
TEST_F(Search, FailsWithTheFirstDeezerErrorInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Reply>> replies;
        std::string message;
    };
    const std::string envelope = R"({"error":{"type":"Exception","message":"Quota limit exceeded","code":4}})";
    const Case kCases[] = {
        {"artists before albums",
         {{"/dz/search/artist?q=x1&limit=8", {.status = 500, .body = "{}"}}, {"/dz/search/album?q=x1&limit=16", {.body = envelope}}},
         origin.host() + " 500"},
        {"albums before tracks",
         {{"/dz/search/album?q=x2&limit=16", {.body = envelope}}, {"/dz/search?q=x2&limit=10", {.status = 404, .body = "{}"}}},
         "Deezer: Quota limit exceeded"},
        {"tracks", {{"/dz/search?q=x3&limit=10", {.body = "not json"}}}, "json: "},
    };
    int i = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        for (const auto& [target, reply] : c.replies) set(target, reply);
        // The number follows the case's place in the table and must match the x1, x2 or x3 in its
        // targets, so a case added in between shifts the later ones.
        auto got = search::search("x" + std::to_string(++i), lib("main"));
        ASSERT_FALSE(got);
        // Status 0 means that no HTTP status was chosen; sendError logs such an error and sends
        // 500.
        EXPECT_EQ(got.error().status, 0);
        if (c.message.ends_with(": ")) EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
        else EXPECT_EQ(got.error().message, c.message);
    }
    EXPECT_TRUE(targets("/v1/").empty());
}

// An empty picture_xl counts as missing. The albums name no artist, so they take the page's, and
// with just cover_medium present both cover sizes show it. The top songs leave out their artist.
TEST_F(Search, DeezerArtistPageFillsTheArtistAndFallsBackToTheBigPicture) {
    set("/dz/artist/27", {.body = R"({"id":27,"name":"Marta Vell","picture_xl":"","picture_big":"pb27","nb_fan":1200})"});
    set("/dz/artist/27/albums?limit=100",
        {.body = R"({"data":[{"id":302,"title":"Harbour Lights","cover_medium":"m302","release_date":"1999-05-01","record_type":"album"},
                             {"id":305,"title":"Night Shift EP","record_type":"ep"}]})"});
    set("/dz/artist/27/top?limit=5", {.body = kTracks});
    struct Case {
        const char* lib;
        const char* in302;
    };
    for (const Case& c : {Case{"main", "true"}, Case{"anna", "false"}}) {
        SCOPED_TRACE(c.lib);
        auto r = http::memoryRequest("GET", "/api/artist/27");
        http::Response w;
        Call call{.w = w, .r = r, .who = {}, .l = &lib(c.lib), .path = {"/api/artist/27", "27"}};
        auto got = artistRoute(call);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->body,
                  std::string(R"({"id":27,"name":"Marta Vell","picture":"pb27","fans":1200,"albums":[)")
                      + R"({"id":302,"title":"Harbour Lights","artist":"Marta Vell","cover":"m302","coverSmall":"m302","year":"1999","type":"album","inLibrary":)" + c.in302 + "},"
                      + R"({"id":305,"title":"Night Shift EP","artist":"Marta Vell","year":"","type":"ep","inLibrary":false}],)"
                      + R"("top":[{"id":3021,"title":"Lonely Signal","duration":201,"album":{"id":302,"title":"Harbour Lights","cover":"m302"}}]})");
    }

    set("/dz/artist/28", {.body = R"({"id":28,"name":"The Quiet Engines","picture_xl":"px28","picture_big":"pb28"})"});
    // No album or top song reply is set for 28, so the origin's default lists give two empty
    // arrays. A filled picture_xl wins over picture_big.
    auto got = getArtist("28", lib("main"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(json::encode(*got), R"({"id":28,"name":"The Quiet Engines","picture":"px28","albums":[],"top":[]})");
}

// The page takes the first image, L, where a search takes the second. An album with its own credit
// keeps it, so a1 is found in Marta Vell's folder; a2 has none and takes the page's artist.
TEST_F(Search, SpotifyArtistPageShowsAtMostFiveTopSongs) {
    set("/v1/artists/4mSp", {.body = R"({"id":"4mSp","name":"Solenne Ardent","images":[{"url":"L"},{"url":"M"},{"url":"S"}]})"});
    set("/v1/artists/4mSp/albums?include_groups=album,single,compilation&limit=50",
        {.body = R"({"items":[{"id":"a1","name":"Harbour Lights","artists":[{"name":"Marta Vell"}],"album_type":"compilation","total_tracks":9},
                              {"id":"a2","name":"Dawn","images":[{"url":"D"}],"release_date":"2011","album_type":"album","total_tracks":8}]})"});
    json::Value top = json::Value::array();
    // Ten songs are offered and five expected. Each lasts 1500 ms, which rounds up to 2 seconds.
    for (int i = 1; i <= 10; ++i)
        top.push_back({{"id", "t" + std::to_string(i)}, {"name", "Song " + std::to_string(i)}, {"duration_ms", 1500},
                       {"artists", json::Value::array({{{"name", "Solenne Ardent"}}})},
                       {"album", {{"id", "a2"}, {"name", "Dawn"}, {"images", json::Value::array({{{"url", "D"}}})}}}});
    set("/v1/artists/4mSp/top-tracks?market=IT", {.body = json::dump({{"tracks", top}})});

    auto got = getArtist("sp:4mSp", lib("main"));
    ASSERT_TRUE(got) << got.error().message;
    std::string want = R"({"id":"sp:4mSp","name":"Solenne Ardent","picture":"L","albums":[)"
                       R"({"id":"sp:a1","title":"Harbour Lights","artist":"Marta Vell","year":"","type":"compile","tracks":9,"inLibrary":true},)"
                       R"({"id":"sp:a2","title":"Dawn","artist":"Solenne Ardent","cover":"D","coverSmall":"D","year":"2011","type":"album","tracks":8,"inLibrary":false}],)"
                       R"("top":[)";
    for (int i = 1; i <= 5; ++i)
        want += (i > 1 ? "," : "") + std::string(R"({"id":"sp:t)") + std::to_string(i) + R"(","title":"Song )" + std::to_string(i) +
                R"(","duration":2,"album":{"id":"sp:a2","title":"Dawn","cover":"D"}})";
    want += "]}";
    EXPECT_EQ(json::encode(*got), want);
}

TEST_F(Search, ArtistPageFailsWithTheFirstErrorInOrder) {
    set("/dz/artist/40", {.body = R"({"id":40,"name":"A"})"});
    set("/dz/artist/40/albums?limit=100", {.status = 500, .body = "{}"});
    set("/dz/artist/40/top?limit=5", {.body = R"({"error":{"message":"no data"}})"});
    set("/v1/artists/Gone/albums?include_groups=album,single,compilation&limit=50", {.status = 502, .body = "{}"});
    struct Case {
        const char* id;
        std::string message;
    };
    // The artist's own error comes first, then the albums', then the top songs'. For 40 both lists
    // fail and the albums' 500 is reported; for sp:Gone the artist's default 404 wins over the
    // albums' 502.
    const Case kCases[] = {
        {"40", origin.host() + " 500"},
        {"41", "Deezer: no data"},  // an unknown Deezer artist
        {"sp:Gone", origin.host() + " 404"},
    };
    set("/dz/artist/41", {.body = R"({"error":{"type":"DataException","message":"no data","code":800}})"});
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id);
        auto got = getArtist(c.id, lib("main"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.message);
    }
}

}  // namespace
}  // namespace groovance
