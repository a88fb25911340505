/*
 * Checks how Spotify and Deezer albums become the catalogue's own Album, its slim list entries and
 * Meta. The fixture points the settings at a local test server that answers by request target, so
 * a test can compare the result and also count the requests made. The mapping tests further down
 * call the conversion functions directly, without a server, and mostly compare encoded JSON. The
 * catalogue cache and the settings are process-wide, so the fixture clears the one before each
 * test and restores the other after it.
 */
#include <gtest/gtest.h>

#include "server/catalogue/catalogue.h"
#include "server/catalogue/services.h"
#include "server/core/settings.h"
#include "server/catalogue/tests/origin.h"

namespace groovance {
namespace {

using namespace std::chrono_literals;
using namespace catalogue;
using test::Asked;
using test::Origin;
using test::Reply;

std::vector<std::string> split(const std::string& s, char by) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(s);
    while (std::getline(in, piece, by)) out.push_back(piece);
    return out;
}

// A track as an album page lists it. Its name differs from the one fullTrack gives, so a test can
// tell which of the two records was used.
json::Value listedTrack(const std::string& id) { return {{"id", id}, {"name", "listed " + id}}; }

json::Value fullTrack(const std::string& id) {
    // The id is one letter and a number: "t7" gives 7, hence a duration of 7499 ms and explicit
    // false, since 7 is odd.
    int n = std::stoi(id.substr(1));
    return {{"id", id},
            {"name", "Song " + id},
            {"duration_ms", 1000 * n + 499},
            {"explicit", n % 2 == 0},
            {"artists", json::Value::array({{{"name", "Marta Vell"}}, {{"name", "Oro Blanco"}}})},
            {"external_ids", {{"isrc", "ISRC" + id}}}};
}

// A Spotify album of 120 tracks, t1 to t120, on pages of 50 whose `next` is a full address.
class SpotifyAlbum : public testing::Test {
protected:
    // Clearing the cache keeps answers from an earlier test out of the request counts. The stored
    // Spotify token is not cleared, so no test here counts requests to /api/token.
    void SetUp() override {
        catalogueCache().clear();
        settings().spotifyClientID = "id";
        settings().spotifyClientSecret = "secret";
        settings().spotifyAPI = origin.base() + "/v1";
        settings().spotifyTokenURL = origin.base() + "/api/token";
        settings().deezerAPI = origin.base() + "/deezer";
    }
    void TearDown() override { settings() = saved; }

    // One page of listed tracks, `from` and `to` both included. `to` doubles as the offset of the
    // next page, because ids start at 1 and offsets at 0: page(1, 50) names offset=50, which
    // begins at t51. At 120 `next` is empty and the chain ends.
    json::Value page(int from, int to) {
        json::Value items = json::Value::array();
        for (int i = from; i <= to; ++i) items.push_back(listedTrack("t" + std::to_string(i)));
        std::string next = to < 120 ? origin.base() + "/v1/albums/big/tracks?offset=" + std::to_string(to) + "&limit=50" : "";
        return {{"items", items}, {"next", next}};
    }

    // Album pages are matched by their whole target, query included, so a request with another
    // offset or limit falls through to the 404 and fails the call.
    Reply answer(const Asked& a) {
        if (a.target == "/api/token") return {.body = R"({"access_token":"tok","expires_in":3600})"};
        if (a.target == "/v1/albums/big")
            return {.body = json::dump({{"id", "big"},
                                        {"name", "Big One"},
                                        {"artists", json::Value::array({{{"name", "Marta Vell"}}, {{"name", "Other"}}})},
                                        {"images", json::Value::array({{{"url", "L"}}, {{"url", "M"}}, {{"url", "S"}}})},
                                        {"release_date", "2001-02-03"},
                                        {"album_type", "album"},
                                        {"total_tracks", 120},
                                        {"label", "Harbour"},
                                        {"genres", json::Value::array({"pop", "folk"})},
                                        {"external_ids", {{"upc", "0123"}}},
                                        {"tracks", page(1, 50)}})};
        if (a.target == "/v1/albums/big/tracks?offset=50&limit=50") return {.body = json::dump(page(51, 100))};
        if (a.target == "/v1/albums/big/tracks?offset=100&limit=50") return {.body = json::dump(page(101, 120))};
        // This album's page names itself as its successor, so following `next` without a check
        // would never end.
        if (a.target == "/v1/albums/loop") return {.body = json::dump({{"id", "loop"}, {"tracks", {{"items", json::Value::array()}, {"next", origin.base() + "/v1/albums/loop/tracks"}}}})};
        if (a.target == "/v1/albums/loop/tracks") return {.body = json::dump({{"items", json::Value::array()}, {"next", origin.base() + "/v1/albums/loop/tracks"}})};
        if (a.path() == "/v1/tracks") {
            // "t51," occurs only in the second batch of 50, so the first batch still succeeds
            // before the error.
            if (failBatch && a.target.find("t51,") != std::string::npos) return {.status = 502, .body = "{}"};
            json::Value tracks = json::Value::array();
            for (const auto& id : split(a.query().substr(4), ',')) tracks.push_back(fullTrack(id));
            return {.body = json::dump({{"tracks", tracks}})};
        }
        return {.status = 404, .body = "{}"};
    }

    // Members are initialised in this order: the settings are copied before SetUp changes them,
    // and the origin comes last so that its handler finds the others ready. Destruction runs
    // backwards, so the origin goes first.
    Settings saved = settings();
    std::atomic<bool> failBatch{false};
    Origin origin{[this](const Asked& a) { return answer(a); }};
};

// The album answer already holds tracks 1 to 50, so two more pages follow, and 120 ids in batches
// of 50 make three requests of 50, 50 and 20.
TEST_F(SpotifyAlbum, FollowsEveryPageThenFetchesFullTracksInBatchesOf50) {
    auto got = getAlbum(CatID{"sp:big"});
    ASSERT_TRUE(got) << got.error().message;

    std::vector<std::size_t> batches;
    int albums = 0, pages = 0;
    for (const auto& a : origin.asked()) {
        if (a.path() == "/v1/tracks") batches.push_back(split(a.query().substr(4), ',').size());
        albums += a.target == "/v1/albums/big";
        pages += a.path() == "/v1/albums/big/tracks";
    }
    EXPECT_EQ(albums, 1);
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(batches, (std::vector<std::size_t>{50, 50, 20}));
    EXPECT_EQ(origin.count("/v1/tracks?ids=t101,t102,t103,t104,t105,t106,t107,t108,t109,t110,t111,t112,t113,t114,"
                           "t115,t116,t117,t118,t119,t120"),
              1);

    const Album& a = *got;
    ASSERT_EQ(a.tracks.data.size(), 120u);
    for (std::size_t i = 0; i < 120; ++i) {
        SCOPED_TRACE(i);
        const Track& t = a.tracks.data[i];
        std::string id = "t" + std::to_string(i + 1);
        EXPECT_EQ(t.title, "Song " + id);  // the full record, not the page's
        // The track's 1000 * n + 499 ms round down to n seconds: t1 has 1499 ms and gives 1.
        EXPECT_EQ(t.duration, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(t.isrc, "ISRC" + id);
        EXPECT_EQ(t.explicit_lyrics, (i + 1) % 2 == 0);
        EXPECT_EQ(t.artist.name, "Marta Vell, Oro Blanco");
        EXPECT_EQ(t.id, CatID{});
    }
    // 1..120 seconds and 499 ms each: 7260 s + 59.88 s.
    EXPECT_EQ(a.duration, 7320);
    EXPECT_EQ(a.id, CatID{"sp:big"});
    EXPECT_EQ(a.title, "Big One");
    // Only the first of the album's two artists is taken, while a track joins the names of both of
    // its artists.
    EXPECT_EQ(a.artist.name, "Marta Vell");
    EXPECT_EQ(a.cover_xl, "L");
    // Covers go by position: the first image becomes cover_xl and the second cover_medium, while
    // cover_big stays empty.
    EXPECT_EQ(a.cover_big, "");
    EXPECT_EQ(a.cover_medium, "M");
    EXPECT_EQ(a.release_date, "2001-02-03");
    EXPECT_EQ(a.nb_tracks, 120);
    EXPECT_EQ(a.label, "Harbour");
    EXPECT_EQ(a.upc, "0123");
    EXPECT_EQ(json::encode(a.genres), R"({"data":[{"name":"pop"},{"name":"folk"}]})");

    // Every page and batch was cached on its own key.
    origin.forget();
    ASSERT_TRUE(getAlbum(CatID{"sp:big"}));
    EXPECT_TRUE(origin.asked().empty());
}

// The second batch answers 502 and the third is then not asked for, so the batches go out in order
// and stop at the first error.
TEST_F(SpotifyAlbum, AnyBatchOrPageErrorFailsTheWholeCall) {
    failBatch = true;
    auto got = getAlbum(CatID{"sp:big"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, origin.host() + " 502");
    EXPECT_EQ(origin.count("/v1/tracks?ids=t101,t102,t103,t104,t105,t106,t107,t108,t109,t110,t111,t112,t113,t114,"
                           "t115,t116,t117,t118,t119,t120"),
              0);

    // The page is named first by the album and then by itself; that repeat ends the call with an
    // error.
    auto loop = getAlbum(CatID{"sp:loop"});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().message, "Spotify: track pages repeat");
    EXPECT_EQ(origin.count("/v1/albums/loop/tracks"), 1);
}

// Invalid ids are turned away before any request. The 19-digit one is a digit longer than the
// longest accepted number, "sp:" has nothing after its prefix, and "SP:abc" shows that the prefix
// is case-sensitive.
TEST_F(SpotifyAlbum, InvalidIdsFailWithoutAnyFetch) {
    for (const char* id : {"abc123", "1234567890123456789", "sp:", "sp:a-b", "", "12 3", "SP:abc", "-5", "sp:abc/x"}) {
        SCOPED_TRACE(id);
        auto got = getAlbum(CatID{id});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().status, 404);
        EXPECT_EQ(got.error().message, "No such album");
    }
    EXPECT_TRUE(origin.asked().empty());
}

TEST_F(SpotifyAlbum, DeezerAlbumAndItsErrorEnvelope) {
    // A second origin, local to this test, takes over the Deezer address; TearDown puts the saved
    // settings back.
    Origin deezer([](const Asked& a) {
        if (a.target == "/album/302")
            return Reply{.body = R"({"id":302,"title":"Harbour Lights","release_date":"1999-05-01","record_type":"album",
                "artist":{"id":27,"name":"Marta Vell"},"tracks":{"data":[{"id":1,"title":"One","duration":61}]}})"};
        return Reply{.body = R"({"error":{"type":"DataException","message":"no data","code":800}})"};
    });
    settings().deezerAPI = deezer.base();
    auto got = getAlbum(CatID{"302"});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->title, "Harbour Lights");
    EXPECT_EQ(got->year(), "1999");
    EXPECT_EQ(got->artist.id, CatID{"27"});
    ASSERT_EQ(got->tracks.data.size(), 1u);
    EXPECT_EQ(got->tracks.data[0].duration, 61);

    // 18 digits still make a valid id, so this one reaches the service. The refusal comes from
    // Deezer's 200 answer with an error object and carries status 0, unlike the 404 of an invalid
    // id.
    auto missing = getAlbum(CatID{"123456789012345678"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 0);
    EXPECT_EQ(missing.error().message, "Deezer: no data");
}

// ---- mapping ----

spAlbum listed(std::string type, std::int64_t total, std::vector<std::string> images) {
    spAlbum a{.id = "x1", .name = "N", .album_type = std::move(type), .total_tracks = total};
    for (auto& url : images) a.images.push_back(spImage{.url = std::move(url)});
    return a;
}

// A Spotify single is typed by its track count: 4 tracks make an "ep", 3 stay "single".
// "compilation" becomes "compile", and a lone image serves as both covers. The albums name no
// artist, so the slim form shows the fallback.
TEST(SpotifyMapping, RecordTypesCoversAndSlimKeys) {
    struct Case {
        const char* name;
        spAlbum in;
        std::string type, xl, medium, slimJSON;
    };
    const Case kCases[] = {
        {"single of 4 is an ep", listed("single", 4, {"L", "M", "S"}), "ep", "L", "M",
         R"({"id":"sp:x1","title":"N","artist":"Fallback","cover":"L","coverSmall":"M","year":"","type":"ep","tracks":4})"},
        {"single of 3 stays", listed("single", 3, {"L", "M"}), "single", "L", "M",
         R"({"id":"sp:x1","title":"N","artist":"Fallback","cover":"L","coverSmall":"M","year":"","type":"single","tracks":3})"},
        {"compilation with one image", listed("compilation", 20, {"only"}), "compile", "only", "only",
         R"({"id":"sp:x1","title":"N","artist":"Fallback","cover":"only","coverSmall":"only","year":"","type":"compile","tracks":20})"},
        {"no images", listed("album", 0, {}), "album", "", "",
         R"({"id":"sp:x1","title":"N","artist":"Fallback","year":"","type":"album"})"},  // no track count: left out, not 0
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Album a = album(c.in, nullptr);
        EXPECT_EQ(a.record_type, c.type);
        EXPECT_EQ(a.cover_xl, c.xl);
        EXPECT_EQ(a.cover_medium, c.medium);
        EXPECT_EQ(a.cover_big, "");
        EXPECT_EQ(a.duration, std::nullopt);  // a list entry has no tracks
        EXPECT_TRUE(a.tracks.data.empty());
        EXPECT_EQ(json::encode(slim(a, "Fallback")), c.slimJSON);
    }
}

TEST(SpotifyMapping, DurationsRoundHalfUp) {
    // 200.499 s goes down to 200 and 200.5 s goes up to 201; the sum, 400999 ms, gives 401.
    std::vector<spTrack> tracks{{.duration_ms = 200499}, {.duration_ms = 200500}, {.duration_ms = 0}};
    Album a = album(spAlbum{.id = "d"}, &tracks);
    ASSERT_EQ(a.tracks.data.size(), 3u);
    EXPECT_EQ(a.tracks.data[0].duration, 200);
    EXPECT_EQ(a.tracks.data[1].duration, 201);
    EXPECT_EQ(a.tracks.data[2].duration, 0);
    EXPECT_EQ(a.tracks.data[0].artist.name, "");
    EXPECT_EQ(a.duration, 401);  // of the summed milliseconds, not of the rounded tracks
    EXPECT_EQ(album(spAlbum{.id = "e"}, nullptr).artist.name, "");

    // An empty list is known to hold no tracks, so the duration is 0, whereas a null list leaves
    // it unset.
    std::vector<spTrack> none;
    EXPECT_EQ(album(spAlbum{.id = "e"}, &none).duration, 0);
}

// The cases pin three choices: the album's own artist comes before the fallback, the cover falls
// back from xl to big or medium, and the year is the first four characters of the date. coverSmall
// is the medium cover alone and is left out when that is empty, as type and tracks are when not
// set.
TEST(Slim, YearArtistFallbackAndCoverOrder) {
    struct Case {
        const char* name;
        Album in;
        std::string fallback, json;
    };
    // In the last case each character takes three bytes in UTF-8, so a cut after four bytes would
    // split the second one.
    const Case kCases[] = {
        {"full date and own artist",
         Album{.id = {"302"}, .title = "Harbour Lights", .artist = {.name = "Marta Vell"}, .cover_xl = "XL",
               .cover_big = "B", .cover_medium = "M", .release_date = "1999-05-01", .record_type = "album", .nb_tracks = 12},
         "Page", R"({"id":302,"title":"Harbour Lights","artist":"Marta Vell","cover":"XL","coverSmall":"M","year":"1999","type":"album","tracks":12})"},
        {"artist page entry takes the page artist", Album{.id = {"5"}, .title = "T", .cover_big = "B", .release_date = "2004"},
         "Page", R"({"id":5,"title":"T","artist":"Page","cover":"B","year":"2004"})"},
        {"medium cover only, empty date", Album{.id = {"6"}, .title = "T", .cover_medium = "M"}, "",
         R"({"id":6,"title":"T","artist":"","cover":"M","coverSmall":"M","year":""})"},
        {"short and multibyte dates", Album{.id = {"7"}, .release_date = "99"}, "", R"({"id":7,"title":"","artist":"","year":"99"})"},
        {"four characters, not bytes", Album{.id = {"8"}, .release_date = "二〇〇一年"}, "",
         R"({"id":8,"title":"","artist":"","year":"二〇〇一"})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::encode(slim(c.in, c.fallback)), c.json);
    }
}

TEST(Meta, FromAnAlbum) {
    // cover_xl is empty here, so the expected cover is "B". The second track has neither isrc nor
    // duration, which must come out as null, and the track numbers come from the list positions,
    // counted from 1.
    Album full{.id = {"302"},
               .title = "Harbour Lights",
               .artist = {.name = "Marta Vell"},
               .cover_xl = "",
               .cover_big = "B",
               .cover_medium = "M",
               .release_date = "1999-05-01",
               .record_type = "album",
               .label = "Harbour",
               .upc = "0123",
               .genres = {.data = {{.name = "Pop"}, {.name = "Folk"}}},
               .tracks = {.data = {{.title = "One", .isrc = "ISRC1", .duration = 61, .artist = {.name = "Marta Vell"}},
                                   {.title = "Two (feat. Oro Blanco)", .artist = {.name = "Marta Vell feat. Oro Blanco"}}}}};
    // The last piece needs the delimiter j: its title ends in a parenthesis and a quote, which
    // would close a plain raw string.
    EXPECT_EQ(json::encode(metaOf(full)),
              R"({"album":"Harbour Lights","albumartist":"Marta Vell","year":1999,"date":"1999-05-01","genre":"Pop, Folk",)"
              R"("label":"Harbour","cover":"B","type":"album","upc":"0123","tracks":[)"
              R"({"n":1,"title":"One","artist":"Marta Vell","isrc":"ISRC1","duration":61},)"
              R"j({"n":2,"title":"Two (feat. Oro Blanco)","artist":"Marta Vell feat. Oro Blanco","isrc":null,"duration":null}]})j");

    // For an empty album most values are null, but album and albumartist are empty strings, and
    // type and tracks are left out entirely.
    EXPECT_EQ(json::encode(metaOf(Album{})),
              R"({"album":"","albumartist":"","year":null,"date":null,"genre":null,"label":null,"cover":null,"upc":null})");

    struct Case {
        std::string date;
        std::optional<std::int64_t> year;
    };
    // The year is the number at the start of the date: "19xx" gives 19 and "0042-01" gives 42.
    // "0000" counts as no year, and so does text that does not begin with a digit.
    const Case kCases[] = {{"2004", 2004}, {"0000", std::nullopt}, {"19xx", 19}, {"x199", std::nullopt}, {"0042-01", 42}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.date);
        Meta m = metaOf(Album{.cover_xl = "XL", .cover_big = "B", .release_date = c.date});
        EXPECT_EQ(m.year, c.year);
        EXPECT_EQ(m.cover, "XL");
    }
}

}  // namespace
}  // namespace groovance
