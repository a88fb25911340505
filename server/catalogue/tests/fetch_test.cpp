/*
 * Checks the layers beneath the catalogue, from single HTTP requests through the timed cache and
 * the two service clients to parallel tasks and catalogue ids. Requests go to local test servers
 * that log what they were asked, so caching and token reuse are proved by counting requests. The
 * memo and Deezer tests run on a clock moved by hand, which makes age limits exact. The cache and
 * the Spotify token outlive a single test, so the fixtures clear the cache and the token test
 * works with differences.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/catalogue/catid.h"
#include "server/catalogue/fetch.h"
#include "server/catalogue/parallel.h"
#include "server/catalogue/services.h"
#include "server/core/settings.h"
#include "server/catalogue/tests/origin.h"

namespace groovance {
namespace {

using namespace std::chrono_literals;

using test::Asked;
using test::Origin;
using test::Reply;

// The catalogue cache's clock, moved by hand.
std::atomic<std::int64_t> clockNs{1'000'000'000'000};
memoClock::time_point testNow() { return memoClock::time_point(std::chrono::nanoseconds(clockNs.load())); }
void advance(memoClock::duration d) { clockNs += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// The answers spell these keys "ID" and "Title", so a filled record also shows that decoding
// ignores the case of keys.
struct Named {
    CatID id;
    std::string title;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &Named::id), json::field("title", &Named::title)};
    }
};

// ---- fetchJSON ----

TEST(Fetch, SendsUserAgentThenGivenHeadersUnderCanonicalNames) {
    Origin origin([](const Asked&) { return Reply{.body = "{}"}; });
    json::Value v;
    ASSERT_TRUE(fetchJSON("GET", origin.base() + "/a", {}, "", v).ok());
    // The odd case is deliberate: user-agent must replace the default header and not add a second
    // line, and x-api-KEY must arrive as X-Api-Key.
    ASSERT_TRUE(fetchJSON("GET", origin.base() + "/b", {{"user-agent", "Other"}, {"x-api-KEY", "k"}}, "", v).ok());
    auto asked = origin.asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].header("User-Agent"), "Groovance");
    EXPECT_EQ(asked[0].header("Accept-Encoding"), "");
    int agents = 0;
    for (const auto& line : asked[1].headerLines) agents += line.starts_with("User-Agent:");
    EXPECT_EQ(agents, 1);
    EXPECT_NE(std::ranges::find(asked[1].headerLines, "User-Agent: Other"), asked[1].headerLines.end());
    EXPECT_NE(std::ranges::find(asked[1].headerLines, "X-Api-Key: k"), asked[1].headerLines.end());
}

TEST(Fetch, FailuresCarryStatusAndHostMessage) {
    Origin origin([](const Asked& a) {
        if (a.target == "/missing") return Reply{.status = 404, .body = R"({"x":1})"};
        return Reply{.status = 503, .body = "{}"};
    });
    // Finds a port where nothing listens: binding to port 0 makes the system choose a free one,
    // getsockname reads it back, and closing the socket releases it, so that a connection to it
    // fails.
    int closed = [] {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t len = sizeof at;
        getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
        close(s);
        return static_cast<int>(ntohs(at.sin_port));
    }();
    std::string nowhere = "127.0.0.1:" + std::to_string(closed);
    struct Case {
        std::string name, url;
        std::map<std::string, std::string> headers;
        int status;
        std::string message;  // a prefix when it ends in ": "
    };
    const Case kCases[] = {
        {"not found", origin.base() + "/missing", {}, 404, origin.host() + " 404"},
        {"server error", origin.base() + "/down", {}, 503, origin.host() + " 503"},
        {"unreachable", "http://" + nowhere + "/x", {}, 0, "could not reach " + nowhere + ": "},
        {"header injection", origin.base() + "/x", {{"x-token", "a\r\nX-Evil: 1"}}, 0, "invalid header value for X-Token"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        json::Value v;
        auto got = fetchJSON("GET", c.url, c.headers, "", v);
        // Status 0 stands for no HTTP answer at all, whether the host was unreachable or the
        // request was refused before it was sent.
        EXPECT_EQ(got.status, c.status);
        ASSERT_TRUE(got.error);
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(got.error->message.starts_with(c.message)) << got.error->message;
            EXPECT_GT(got.error->message.size(), c.message.size());
        } else {
            EXPECT_EQ(got.error->message, c.message);
        }
        EXPECT_TRUE(v.is_null());  // an error body is never decoded
    }
    EXPECT_EQ(origin.count("/x"), 0);
}

TEST(Fetch, LongBodyIsCutAndThenFailsToDecode) {
    // The body is kMaxBody + 8 bytes long, so the cut takes off the closing quote and brace and
    // leaves JSON that ends inside a string.
    std::string big = R"({"a":")" + std::string(kMaxBody, 'x') + R"("})";
    Origin origin([&](const Asked&) { return Reply{.body = big}; });
    std::string raw;
    auto got = fetchBytes("GET", origin.base() + "/big", {}, "", raw);
    EXPECT_EQ(got.status, 200);
    // The cut itself is not an error for fetchBytes; it shows only when the body is decoded.
    EXPECT_FALSE(got.error);
    EXPECT_EQ(raw.size(), kMaxBody);
    json::Value v;
    got = fetchJSON("GET", origin.base() + "/big", {}, "", v);
    EXPECT_EQ(got.status, 200);
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.error->message.starts_with("json: ")) << got.error->message;
}

// Once a curl handle had served one answer, an answer whose first header line begins with a tab
// freed memory twice on it and ended the process.
TEST(Fetch, FoldedFirstHeaderLineFailsAndLaterFetchesStillWork) {
    const std::string folded =
        "HTTP/1.1 200 OK\r\n\tContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    Origin origin([&](const Asked& a) { return a.target == "/folded" ? Reply{.raw = folded} : Reply{.body = "{}"}; });
    // The good fetch comes first in each round, because the case needs a handle that has already
    // served an answer. The later rounds show that a good fetch still works after a bad one.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::string raw;
        EXPECT_TRUE(fetchBytes("GET", origin.base() + "/good", {}, "", raw).ok());
        EXPECT_EQ(raw, "{}");
        auto bad = fetchBytes("GET", origin.base() + "/folded", {}, "", raw);
        // The status line said 200, yet the malformed header makes the whole answer count as not
        // received.
        EXPECT_EQ(bad.status, 0);
        ASSERT_TRUE(bad.error);
        EXPECT_TRUE(bad.error->message.starts_with("could not reach " + origin.host() + ": ")) << bad.error->message;
    }
}

// ---- memo ----

TEST(Memo, StaleEntryStaysAndOldestIsEvicted) {
    // Room for three entries, stamped one second apart: a at 0, b at 1, c at 2, with the first
    // reading at 3.
    memo<int> m(3);
    m.now = &testNow;
    m.put("a", 1);
    advance(1s);
    m.put("b", 2);
    advance(1s);
    m.put("c", 3);
    advance(1s);
    EXPECT_EQ(m.get("a", 3s), std::nullopt);  // exactly the age: stale
    EXPECT_EQ(m.get("a", 4s), 1);             // still there
    // Writing a again at second 3 also renews its time, which leaves b, from second 1, as the
    // oldest when d needs room.
    m.put("a", 10);                           // replacing keeps the count
    EXPECT_EQ(m.size(), 3u);
    advance(1s);
    m.put("d", 4);  // "b" is now the oldest
    EXPECT_EQ(m.size(), 3u);
    // b is missing even with a limit of an hour, so it was removed and is not merely stale.
    EXPECT_EQ(m.get("b", 1h), std::nullopt);
    EXPECT_EQ(m.get("a", 1h), 10);
    EXPECT_EQ(m.get("c", 1h), 3);
    EXPECT_EQ(m.get("d", 1h), 4);
}

// ---- Deezer ----

// Deezer answers "/envelope/<i>" with the i-th body.
struct Envelope {
    std::string_view name, body, message;  // message empty: a good answer, cached; ": " ends a prefix
};
// A body is an error when `error` is an object, even an empty one; a string or null there leaves
// it a good answer. The position in this table is the number in the request path.
constexpr Envelope kEnvelopes[] = {
    {"message", R"({"error":{"type":"DataException","message":"no data","code":800}})", "Deezer: no data"},
    {"empty message", R"({"error":{"message":""}})", "Deezer: error"},
    {"no message", R"({"error":{}})", "Deezer: error"},
    {"keys in other case", R"({"Error":{"Message":"quota"}})", "Deezer: quota"},
    {"error not an object", R"({"error":"x","id":5})", ""},
    {"error null", R"({"error":null,"id":5})", ""},
    {"not JSON", R"({"id":)", "json: "},
};

class Deezer : public ::testing::Test {
protected:
    void SetUp() override {
        catalogueCache().now = &testNow;
        catalogueCache().clear();
        settings().deezerAPI = origin.base();
    }
    // substr(10) skips "/envelope/" and leaves the index. Any other path gets the same album, so
    // the id in the answer need not match the path.
    Origin origin{[](const Asked& a) -> Reply {
        if (a.target.starts_with("/envelope/")) return Reply{.body = std::string(kEnvelopes[std::stoul(a.target.substr(10))].body)};
        return Reply{.body = R"({"ID":302,"Title":"Abbey Road","extra":[1]})"};
    }};
};

TEST_F(Deezer, ErrorEnvelopeIsNotCached) {
    for (std::size_t i = 0; i < std::size(kEnvelopes); ++i) {
        const auto& c = kEnvelopes[i];
        SCOPED_TRACE(c.name);
        std::string path = "/envelope/" + std::to_string(i);
        // Two rounds tell a cached answer from a fetched one: a good answer leaves one request in
        // the log, an error leaves two.
        for (int round = 0; round < 2; ++round) {
            auto got = deezer<json::Value>(path);
            if (c.message.empty()) {
                EXPECT_TRUE(got) << got.error().message;
            } else {
                ASSERT_FALSE(got);
                if (c.message.ends_with(": ")) EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
                else EXPECT_EQ(got.error().message, c.message);
            }
        }
        EXPECT_EQ(origin.count(path), c.message.empty() ? 1 : 2);
    }
}

TEST_F(Deezer, SamePathWithinAnHourReachesDeezerOnce) {
    auto first = deezer<Named>("/album/302");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->id, CatID{"302"});
    EXPECT_EQ(first->title, "Abbey Road");
    // 59 minutes keep the entry fresh; one more makes its age exactly an hour, which is already
    // stale.
    advance(59min);
    auto again = deezer<json::Value>("/album/302");  // the same body, another record type
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["ID"], 302);
    EXPECT_EQ(origin.count("/album/302"), 1);
    advance(1min);
    ASSERT_TRUE(deezer<Named>("/album/302"));
    EXPECT_EQ(origin.count("/album/302"), 2);
}

TEST_F(Deezer, FiveHundredPathsKeepFiveHundredAndDropTheOldest) {
    // Counts from 0 to 500, so 501 paths compete for 500 places and /album/0, the oldest, is
    // dropped. The second between them gives each entry its own time, and the whole run stays well
    // within the hour.
    for (int i = 0; i <= 500; ++i) {
        advance(1s);
        ASSERT_TRUE(deezer<Named>("/album/" + std::to_string(i)));
    }
    EXPECT_EQ(catalogueCache().size(), 500u);
    // The order matters: /album/1 is a cache hit and leaves the entries alone, whereas fetching
    // /album/0 again stores a new entry and pushes out the oldest, /album/1.
    ASSERT_TRUE(deezer<Named>("/album/1"));
    EXPECT_EQ(origin.count("/album/1"), 1);
    ASSERT_TRUE(deezer<Named>("/album/0"));
    EXPECT_EQ(origin.count("/album/0"), 2);
}

// ---- Spotify ----

class Spotify : public ::testing::Test {
protected:
    // The cache is emptied because the tests reuse paths. The stored token is not reset here, so a
    // test that depends on it must first drop it through a 401.
    void SetUp() override {
        catalogueCache().clear();
        saved = settings();
        settings().spotifyClientID = "abc";
        settings().spotifyClientSecret = "xyz";
        settings().spotifyAPI = origin.base() + "/v1";
        settings().spotifyTokenURL = origin.base() + "/api/token";
    }
    void TearDown() override { settings() = saved; }

    Settings saved;
    std::atomic<int> tokens{0};
    Origin origin{[this](const Asked& a) -> Reply {
        if (a.target == "/api/token")
            return Reply{.body = R"({"access_token":"tok)" + std::to_string(++tokens) + R"(","token_type":"Bearer","expires_in":3600})"};
        if (a.target == "/v1/gone") return Reply{.status = 401, .body = R"({"error":{"status":401}})"};
        return Reply{.body = R"({"id":"4aawyAB9vmqN3uQ7FjRGTy","name":"x"})"};
    }};
};

TEST_F(Spotify, Unauthorized401ForgetsTheToken) {
    auto gone = spotify<json::Value>("/gone");  // whatever token was stored is now forgotten
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, origin.host() + " 401");
    // Whether the call above needed a new token depends on the tests run before, so the count is
    // taken here and the later checks are relative to it.
    int before = tokens;

    ASSERT_TRUE(spotify<json::Value>("/albums/a"));
    EXPECT_EQ(tokens, before + 1);
    ASSERT_TRUE(spotify<json::Value>("/albums/b"));
    EXPECT_EQ(tokens, before + 1);  // reused

    auto asked = origin.asked();
    auto token = std::ranges::find_if(asked, [](const Asked& a) { return a.target == "/api/token"; });
    ASSERT_NE(token, asked.end());
    EXPECT_EQ(token->method, "POST");
    EXPECT_EQ(token->header("Authorization"), "Basic YWJjOnh5eg==");
    EXPECT_EQ(token->header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(token->body, "grant_type=client_credentials");
    EXPECT_EQ(asked.back().target, "/v1/albums/b");
    EXPECT_EQ(asked.back().header("Authorization"), "Bearer tok" + std::to_string(before + 1));

    // Cached under "sp" + path, apart from Deezer's entry for the same path.
    ASSERT_TRUE(spotify<json::Value>("/albums/a"));
    EXPECT_EQ(origin.count("/v1/albums/a"), 1);
    EXPECT_TRUE(catalogueCache().get("sp/albums/a", 1h));
    EXPECT_FALSE(catalogueCache().get("/albums/a", 1h));
}

// Either credential alone is not enough, and the check comes before the token request, so the
// origin sees nothing.
TEST_F(Spotify, OneCredentialMissingIsNotConfigured) {
    struct Case {
        std::string id, secret;
    };
    const Case kCases[] = {{"abc", ""}, {"", "xyz"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id + "/" + c.secret);
        settings().spotifyClientID = c.id;
        settings().spotifyClientSecret = c.secret;
        auto got = spotify<json::Value>("/albums/a");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "Spotify not configured");
    }
    EXPECT_TRUE(origin.asked().empty());
}

// ---- atOnce and into ----

TEST(AtOnce, WaitsForAllAndReturnsTheFirstErrorByPosition) {
    std::atomic<int> finished{0};
    // The tasks are timed to end in reverse list order: the third at once, the second after 20 ms,
    // the first after 50 ms. Picking the earliest error in time would give "third".
    auto ok = [&](std::string_view path) -> Result<Named> {
        std::this_thread::sleep_for(50ms);  // finishes last
        ++finished;
        return Named{.id = {std::string(path)}, .title = "t"};
    };
    auto late = [&](std::string_view) -> Result<Named> {
        std::this_thread::sleep_for(20ms);
        ++finished;
        return failure("second");
    };
    auto early = [&](std::string_view) -> Result<Named> {
        ++finished;
        return failure("third");
    };
    // b starts filled, to show that a failure clears the destination and does not just leave it
    // alone.
    Named a, b{.id = {"9"}, .title = "stale"}, c;
    auto r = atOnce({into(a, ok, "1"), into(b, late, "2"), into(c, early, "3")});
    EXPECT_EQ(finished, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "second");
    EXPECT_EQ(a.id, CatID{"1"});
    EXPECT_EQ(b.id, CatID{});  // the zero record on failure
    EXPECT_EQ(b.title, "");
    EXPECT_TRUE(atOnce({into(a, ok, "4")}));
}

TEST(AtOnce, TasksRunTogetherAlsoOnReusedThreadsAndFromManyCallers) {
    // Every task of a call waits until all of them have started: run one after another, or
    // queued behind a busy thread, they would never finish.
    auto round = [] {
        std::atomic<int> started{0};
        // Captures `started` by reference, which is valid because atOnce does not return while a
        // task is still running.
        auto meet = [&]() -> Result<> {
            ++started;
            // The limit of 2000 sleeps, at least 2 seconds, turns tasks that do not run together
            // into a failure and not a hang.
            for (int i = 0; i < 2000 && started < 4; ++i) std::this_thread::sleep_for(1ms);
            if (started < 4) return failure("alone");
            return {};
        };
        return atOnce({meet, meet, meet, meet});
    };
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(round());
    // Eight callers with four tasks each can have 32 tasks waiting at the same time; a smaller
    // fixed set of threads could leave some of them queued until the others gave up.
    std::vector<std::thread> callers;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            if (round()) ++good;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(good, 8);
    // The exception is thrown on a worker thread and caught on this one, so atOnce has to carry it
    // across. The cast to void discards the [[nodiscard]] result.
    EXPECT_THROW((void)atOnce({[]() -> Result<> { throw std::runtime_error("boom"); }}), std::runtime_error);
    EXPECT_TRUE(round());  // a task that threw leaves its thread usable
}

// ---- CatID ----

TEST(CatID, WritesDigitsAsNumbersAndTheRestAsStrings) {
    struct Case {
        std::string id, json;
    };
    // The id is written as a number only when it is a plain integer of at most 18 digits that
    // would read back unchanged. 007, -0 and +1 would lose characters, and some 19-digit values
    // exceed a signed 64-bit integer.
    const Case kCases[] = {
        {"302", "302"},
        {"sp:AbC9", R"("sp:AbC9")"},
        {"", R"("")"},
        {"-5", "-5"},
        {"0", "0"},
        {"123456789012345678", "123456789012345678"},
        {"-123456789012345678", "-123456789012345678"},
        {"1234567890123456789", R"("1234567890123456789")"},  // 19 digits
        {"007", R"("007")"},
        {"-0", R"("-0")"},
        {"12a", R"("12a")"},
        {"+1", R"("+1")"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(json::encode(CatID{c.id}), c.json);
    }
}

TEST(CatID, ReadsAnyTokenAsTextAndNeverFails) {
    struct Case {
        std::string json, id;
    };
    // Quotes are stripped, even a second pair inside the string, null gives empty text, and other
    // tokens are kept as their JSON text. Reading has no digit limit: the 20-digit number stays
    // whole.
    const Case kCases[] = {
        {"302", "302"},
        {R"("302")", "302"},
        {"null", ""},
        {R"("sp:AbC9")", "sp:AbC9"},
        {R"("\"302\"")", "302"},
        {"-12", "-12"},
        {"12345678901234567890", "12345678901234567890"},
        {"true", "true"},
        {"[1]", "[1]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        // Starts filled, so that a null which left the old id in place would be noticed.
        CatID id{"before"};
        ASSERT_TRUE(json::decode(c.json, id));
        EXPECT_EQ(id.text, c.id);
    }
    Named n{.id = {"before"}};
    ASSERT_TRUE(json::decode(R"({"ID":null,"title":"x"})", n));
    EXPECT_EQ(n.id, CatID{});
}

TEST(CatID, ValidSpotifyAndBare) {
    struct Case {
        std::string id;
        bool valid, spotify;
        std::string bare;
    };
    // The three answers are independent: "sp:" and "sp:a-b" count as Spotify ids by their prefix
    // and are still not valid, and bare cuts the prefix without checking the rest. "-5" is not a
    // valid id although it is written to JSON as a number.
    const Case kCases[] = {
        {"302", true, false, "302"},
        {"123456789012345678", true, false, "123456789012345678"},
        {"1234567890123456789", false, false, "1234567890123456789"},
        {"sp:AbC9", true, true, "AbC9"},
        {"sp:", false, true, ""},
        {"sp:a-b", false, true, "a-b"},
        {"", false, false, ""},
        {"-5", false, false, "-5"},
        {"30 2", false, false, "30 2"},
        {"SP:abc", false, false, "SP:abc"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id);
        CatID id{c.id};
        EXPECT_EQ(id.valid(), c.valid);
        EXPECT_EQ(id.isSpotify(), c.spotify);
        EXPECT_EQ(id.bare(), c.bare);
    }
}

}  // namespace
}  // namespace groovance
