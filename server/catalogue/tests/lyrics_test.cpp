/*
 * Runs the lyrics lookup against one scripted local server that plays both LRCLIB and Genius, and
 * checks the queries sent, the hit chosen, the text after its time tags are stripped, the Genius
 * link, and what is logged and cached. A test sets the replies, calls lyrics::lyrics or
 * lyricsRoute on its own thread, and then reads back from the origin which requests arrived.
 * Settings and the lyrics cache are shared by the whole process, so the fixture points the
 * settings at the origin and empties the cache before each test. Cases that repeat an artist and
 * title vary the album to get past the cache, unless caching is what they test.
 */
#include <gtest/gtest.h>

#include <map>

#include "server/catalogue/lyrics.h"
#include "server/core/settings.h"
#include "server/catalogue/tests/origin.h"

namespace groovance {
namespace {

using namespace lyrics;
using test::Asked;
using test::Origin;
using test::Reply;

// LRCLIB under /lrclib, Genius under /genius; each answers with what the test last set.
class LyricsTest : public testing::Test {
protected:
    // Runs once the members exist, so `log` has already saved the settings changed here and
    // `origin` knows its port. The cache outlives a fixture: several tests look up "A" and "Song"
    // with album "1", and without the clear one could be answered from another's result.
    void SetUp() override {
        lyricsCache().clear();
        settings().lrclibAPI = origin.base() + "/lrclib";
        settings().geniusAPI = origin.base() + "/genius";
        settings().geniusWeb = "https://genius.com";
        settings().geniusToken = "gtok";
    }

    // Holds for every later request until it is set again. The lock is needed because Origin's
    // thread reads the reply in answer() while the test thread writes it here.
    void answerLRCLIB(Reply r) {
        std::lock_guard hold(lock);
        lrclib = std::move(r);
    }
    void answerGenius(Reply r) {
        std::lock_guard hold(lock);
        genius = std::move(r);
    }
    // Called on Origin's serving thread. Another path gets a 404, which the lookup takes as
    // "nothing found" and not as a failure, so a request sent to a wrong path shows in the
    // askedAt() counts and not in `down`.
    Reply answer(const Asked& a) {
        std::lock_guard hold(lock);
        if (a.path() == "/lrclib/api/search") return lrclib;
        if (a.path() == "/genius/search") return genius;
        return {.status = 404, .body = "{}"};
    }
    std::vector<Asked> askedAt(std::string_view path) {
        std::vector<Asked> out;
        for (auto& a : origin.asked())
            if (a.path() == path) out.push_back(a);
        return out;
    }

    test::ScratchLog log;  // first: restores settings() last
    std::mutex lock;
    // Both defaults are well-formed answers without hits, so a test that scripts one service gets
    // nothing from the other and `down` stays false.
    Reply lrclib{.body = "[]"};
    Reply genius{.body = R"({"meta":{"status":200},"response":{"hits":[]}})"};
    // Declared after the lock and both replies so that it is destroyed before them: its thread may
    // call answer(), which uses all three, until ~Origin has joined it.
    Origin origin{[this](const Asked& a) { return answer(a); }};
};

// Builds one LRCLIB search hit. An empty `plain` or `synced` is sent as JSON null, and the album
// "X" matches no album the tests ask for, so a chosen hit also shows that the album is not
// compared.
json::Value hit(std::string track, std::string artist, double duration, std::string plain, std::string synced) {
    json::Value h = {{"id", 1}, {"trackName", std::move(track)}, {"artistName", std::move(artist)}, {"albumName", "X"},
                     {"duration", duration}, {"instrumental", false}};
    h["plainLyrics"] = plain.empty() ? json::Value(nullptr) : json::Value(plain);
    h["syncedLyrics"] = synced.empty() ? json::Value(nullptr) : json::Value(synced);
    return h;
}

// Each case sends one lookup and compares the raw, still encoded query strings, so the escaping is
// tested along with the trimming.
TEST_F(LyricsTest, AsksForTheMainArtistAndTheTitleWithoutItsFeaturingCredit) {
    struct Case {
        const char* name;
        std::string artist, title, lrclibQuery, geniusQuery;
    };
    // Only the credit goes, other brackets stay: "Song [ft. B] (Live)" is asked as "Song (Live)",
    // encoded Song+%28Live%29. The credit word has to stand alone, so "(Without Me)" is not taken
    // for "with" and "Ftmonk" keeps its first letters.
    const Case kCases[] = {
        {"feat. in both", "A feat. B", "Song (feat. B)", "artist_name=A&track_name=Song", "q=A+Song"},
        {"ft and square brackets", "A ft B", "Song [ft. B] (Live)", "artist_name=A&track_name=Song+%28Live%29", "q=A+Song+%28Live%29"},
        {"with", "Marta Vell, Oro Blanco", "Harbour (with Oro Blanco)", "artist_name=Marta+Vell&track_name=Harbour",
         "q=Marta+Vell+Harbour"},
        {"semicolon and bullet", "Ana; Bo", "Without You (Without Me)", "artist_name=Ana&track_name=Without+You+%28Without+Me%29",
         "q=Ana+Without+You+%28Without+Me%29"},
        {"bullet", "Zé • Bo", "Só", "artist_name=Z%C3%A9&track_name=S%C3%B3", "q=Z%C3%A9+S%C3%B3"},
        {"an ampersand is no separator", "Simon & Garfunkel", "A/B?", "artist_name=Simon+%26+Garfunkel&track_name=A%2FB%3F",
         "q=Simon+%26+Garfunkel+A%2FB%3F"},
        {"words that only begin with ft or feat", "Ftmonk", "Lift (Feat.)", "artist_name=Ftmonk&track_name=Lift", "q=Ftmonk+Lift"},
        {"feathers", "Feathers feat.Oro", "Song", "artist_name=Feathers&track_name=Song", "q=Feathers+Song"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        origin.forget();
        // The album can stay empty because no two cases share both artist and title; a repeated
        // pair would come from the cache and fail the size checks below.
        Lyrics got = lyrics::lyrics(c.artist, c.title, "", 0);
        EXPECT_FALSE(got.down);
        auto l = askedAt("/lrclib/api/search");
        auto g = askedAt("/genius/search");
        ASSERT_EQ(l.size(), 1u);
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(l[0].query(), c.lrclibQuery);
        EXPECT_EQ(g[0].query(), c.geniusQuery);
        // The token must reach Genius and must not be sent to LRCLIB; header() returns "" for a
        // header that was not sent.
        EXPECT_EQ(g[0].header("Authorization"), "Bearer gtok");
        EXPECT_EQ(l[0].header("Authorization"), "");
    }
}

TEST_F(LyricsTest, ChoosesTheFittingHitAndPrefersSyncedLyrics) {
    struct Case {
        const char* name;
        double duration;
        json::Value hits;
        std::optional<std::string> text;
    };
    // The limit of 5 seconds is inclusive: for 200, a hit of 195 fits and 194.9, which is 5.1
    // away, does not. Among fitting hits the first synced one wins even over an earlier plain one,
    // and without a synced hit the first plain one does. A fitting hit with neither text is passed
    // over.
    const Case kCases[] = {
        {"duration 0 takes any length", 0, {hit("Song", "A", 999, "any", "")}, "any"},
        {"5 seconds shorter fits", 200, {hit("Song", "A", 195, "short", "")}, "short"},
        {"5 seconds longer fits", 200.5, {hit("Song", "A", 205.5, "long", "")}, "long"},
        {"more than 5 seconds off", 200, {hit("Song", "A", 194.9, "x", ""), hit("Song", "A", 205.1, "y", "")}, std::nullopt},
        {"titles and artists compared by key", 0,
         {hit("Other", "A", 0, "wrong title", ""), hit("Song", "Bee", 0, "wrong artist", ""),
          hit("Song", "A", 0, "", ""), hit("SONG!", "The A & B", 0, "by key", "")},
         "by key"},
        {"plain first, synced later: the synced hit, its tags stripped", 0,
         {hit("Song", "A", 0, "plain only", ""), hit("Song", "A", 0, "", "[00:12.34] one\n[00:15.00]two\n[x]  three")},
         "one\ntwo\n three"},
        {"the synced hit's plain lyrics when it has them", 0,
         {hit("Song", "A", 0, "plain only", ""), hit("Song", "A", 0, "its plain", "[00:01.00] s")}, "its plain"},
        {"a synced hit is not replaced", 0,
         {hit("Song", "A", 0, "", "[00:01.00] first"), hit("Song", "A", 0, "", "[00:01.00] second")}, "first"},
        {"two plain hits: the first", 0, {hit("Song", "A", 0, "first", ""), hit("Song", "A", 0, "second", "")}, "first"},
    };
    int i = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        answerLRCLIB({.body = json::dump(c.hits)});
        // The running number serves as album to give each case its own cache entry. The duration
        // is not part of the key, so changing it alone would return the previous case's answer.
        Lyrics got = lyrics::lyrics("A", "Song", std::to_string(++i), c.duration);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.source, c.text ? std::optional<std::string>("LRCLIB") : std::nullopt);
        EXPECT_FALSE(got.down);
    }
}

TEST_F(LyricsTest, SyncedLyricsLoseEveryLeadingTimeTagAndKeepTheirEmptyLines) {
    struct Case {
        const char* name;
        std::string synced, text;
    };
    // Tags go only from the start of a line, with at most one blank after the last of them, and a
    // line left empty still counts: "[00:01.00] one", "[00:02.00]", "[00:03.00] two" become "one",
    // "", "two". In the last case the search for a closing bracket has to stop at the line's end,
    // or the bracket on the second line would swallow "one".
    const Case kCases[] = {
        {"a line sung twice", "[00:09.00][01:30.00] Chorus", "Chorus"},
        {"tags apart", "[00:09.00] [01:30.00] [02:00.00] Chorus", "Chorus"},
        {"an empty timed line between verses", "[00:01.00] one\n[00:02.00]\n[00:03.00] two", "one\n\ntwo"},
        {"an empty timed line with a blank", "[00:01.00] one\n[00:02.00] \n[00:03.00] two", "one\n\ntwo"},
        {"two empty timed lines", "[00:01.00] one\n[00:02.00]\n[00:02.50][00:04.00]\n[00:03.00] two",
         "one\n\n\ntwo"},
        {"an empty timed last line", "[00:01.00] one\n[00:05.00]", "one\n"},
        {"carriage returns kept", "[00:01.00] one\r\n[00:02.00]\r\n[00:03.00] two", "one\r\n\r\ntwo"},
        {"only one blank after the tags goes", "[00:01.00]  indented", " indented"},
        {"a tag inside a line stays", "[00:01.00] at [00:02.00] noon", "at [00:02.00] noon"},
        {"a bracket left open ends with its line", "[00:01.00 one\n[00:02.00] two", "[00:01.00 one\ntwo"},
    };
    int i = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        answerLRCLIB({.body = json::dump(json::Value{hit("Song", "A", 0, "", c.synced)})});
        Lyrics got = lyrics::lyrics("A", "Song", "tags " + std::to_string(++i), 0);
        EXPECT_EQ(got.text, c.text);
    }
}

TEST_F(LyricsTest, GeniusLinksOnlyAPageOfItsWebsite) {
    // Wraps (title, artist, url) triples in the nesting of a Genius search answer, keeping their
    // order, since the order decides which hit is used.
    auto answerWith = [](std::vector<std::tuple<std::string, std::string, std::string>> hits) {
        json::Value list = json::Value::array();
        for (auto& [title, artist, url] : hits)
            list.push_back({{"type", "song"}, {"result", {{"title", title}, {"url", url}, {"primary_artist", {{"name", artist}}}}}});
        return Reply{.body = json::dump({{"meta", {{"status", 200}}}, {"response", {{"hits", list}}}})};
    };
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> genius;
    };
    const Case kCases[] = {
        {"first fitting hit", answerWith({{"Song", "Other", "https://genius.com/other"},
                                          {"Song (Remastered 2011)", "The A Band", "https://genius.com/A-song-lyrics"}}),
         "https://genius.com/A-song-lyrics"},
        {"not the website", answerWith({{"Song", "A", "http://genius.com/A-song-lyrics"}}), std::nullopt},
        {"a look-alike host", answerWith({{"Song", "A", "https://genius.com.example.org/x"}}), std::nullopt},
        {"the origin without a slash", answerWith({{"Song", "A", "https://genius.com"}}), std::nullopt},
        {"later hits are not tried", answerWith({{"Song", "A", "https://example.org/x"}, {"Song", "A", "https://genius.com/ok"}}),
         std::nullopt},
        {"another song", answerWith({{"Song Two", "A", "https://genius.com/two"}}), std::nullopt},
        {"404 is no failure", Reply{.status = 404, .body = "{}"}, std::nullopt},
    };
    int i = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        answerGenius(c.reply);
        Lyrics got = lyrics::lyrics("A", "Song", std::to_string(++i), 0);
        EXPECT_EQ(got.genius, c.genius);
        EXPECT_FALSE(got.down);
    }
    // Covers all the cases above, so neither a refused link nor the 404 may write to the log.
    EXPECT_TRUE(log.lines().empty());

    // Without a token Genius is not asked at all, which is no failure either: `down` stays false
    // and LRCLIB is still asked once.
    settings().geniusToken = "";
    origin.forget();
    EXPECT_EQ(json::encode(lyrics::lyrics("A", "Song", "no token", 0)), R"({"text":null,"source":null,"genius":null,"down":false})");
    EXPECT_TRUE(askedAt("/genius/search").empty());
    EXPECT_EQ(askedAt("/lrclib/api/search").size(), 1u);
}

TEST_F(LyricsTest, FailuresAreLoggedAnsweredDownAndAskedAgain) {
    answerGenius({.body = R"({"response":{"hits":[{"result":{"title":"Song","url":"https://genius.com/A-song","primary_artist":{"name":"A"}}}]}})"});
    struct Case {
        const char* name;
        Reply lrclib, genius;
        std::string json;
        std::vector<std::string> logLines;
    };
    // `genius` in the first case is the fixture's reply set just above, so that case pairs a
    // failing LRCLIB with a working Genius. The body "garbage" comes with status 200 and therefore
    // fails in parsing, not by its status.
    const Case kCases[] = {
        {"LRCLIB down, Genius found", {.status = 500, .body = "{}"}, genius,
         R"({"text":null,"source":null,"genius":"https://genius.com/A-song","down":true})", {"lyrics " + origin.host() + " 500"}},
        {"both failing, logged in order", {.body = "garbage"}, {.status = 503, .body = ""}, R"({"text":null,"source":null,"genius":null,"down":true})",
         {"lyrics json: ", "lyrics " + origin.host() + " 503"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty log, as the line count below is meant for this case
        // alone.
        std::filesystem::remove(log.root + "/groovance.log");
        origin.forget();
        answerLRCLIB(c.lrclib);
        answerGenius(c.genius);
        // Both rounds, and both cases, use the same cache key, so a stored failure would show as a
        // missing request or a wrong answer.
        for (int round = 0; round < 2; ++round) EXPECT_EQ(json::encode(lyrics::lyrics("A", "Song", "", 0)), c.json);
        EXPECT_EQ(askedAt("/lrclib/api/search").size(), 2u);  // not cached
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2 * c.logLines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& want = c.logLines[i % c.logLines.size()];
            if (want.ends_with(": ")) EXPECT_TRUE(lines[i].starts_with(want)) << lines[i];
            else EXPECT_EQ(lines[i], want);
        }
    }
}

TEST_F(LyricsTest, GoodAnswersAndEmptyOnesAreCachedByArtistTitleAndAlbum) {
    answerLRCLIB({.body = json::dump(json::Value::array({hit("Song", "A", 0, "words", "")}))});
    auto first = lyrics::lyrics("A", "Song", "Album", 0);
    EXPECT_EQ(json::encode(first), R"({"text":"words","source":"LRCLIB","genius":null,"down":false})");
    origin.forget();
    EXPECT_EQ(json::encode(lyrics::lyrics("A", "Song", "Album", 0)), json::encode(first));
    EXPECT_TRUE(origin.asked().empty());

    // The album is part of the key only.
    EXPECT_EQ(lyrics::lyrics("A", "Song", "Other Album", 0).text, "words");
    EXPECT_EQ(askedAt("/lrclib/api/search").size(), 1u);
    EXPECT_EQ(askedAt("/lrclib/api/search")[0].query(), "artist_name=A&track_name=Song");

    // An empty result is cached too: the two lookups of "Unknown" below may cause only one
    // request.
    answerLRCLIB({.status = 404, .body = "{}"});
    origin.forget();
    EXPECT_EQ(json::encode(lyrics::lyrics("A", "Unknown", "", 0)), R"({"text":null,"source":null,"genius":null,"down":false})");
    EXPECT_FALSE(lyrics::lyrics("A", "Unknown", "", 0).text);
    EXPECT_EQ(askedAt("/lrclib/api/search").size(), 1u);
}

TEST_F(LyricsTest, RouteReadsItsQueryAndAnUnreadableDurationAsUnknown) {
    answerLRCLIB({.body = json::dump(json::Value::array({hit("Song", "A", 100, "words", "")}))});
    struct Case {
        const char* duration;
        bool found;
    };
    // The only hit lasts 100 seconds. "94.9", "300" and "-100" are read as numbers and lie more
    // than 5 seconds away, so nothing is found. "abc", "", "inf" and "nan" count as unknown, which
    // accepts any length.
    const Case kCases[] = {{"100.4", true}, {"1e2", true}, {"+104", true}, {"abc", true}, {"", true}, {"inf", true},
                           {"nan", true},   {"94.9", false}, {"300", false}, {"-100", false}, {"100x", true}};
    int i = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.duration);
        origin.forget();
        auto r = http::memoryRequest("GET", "/api/lyrics?artist=A+feat.+B&title=Song&album=" + std::to_string(++i) +
                                                "&duration=" + c.duration);
        http::Response w;
        Call call{.w = w, .r = r, .who = {}, .l = nullptr, .path = {"/api/lyrics"}};
        auto got = lyricsRoute(call);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->body, c.found ? R"({"text":"words","source":"LRCLIB","genius":null,"down":false})"
                                     : R"({"text":null,"source":null,"genius":null,"down":false})");
        auto asked = askedAt("/lrclib/api/search");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].query(), "artist_name=A&track_name=Song");
    }
    // The key holds the artist as given, credit included, then title and album, joined by line
    // breaks; only the outgoing query uses the shortened artist.
    EXPECT_TRUE(lyricsCache().get("A feat. B\nSong\n1", std::chrono::hours(1)));
}

}  // namespace
}  // namespace groovance
