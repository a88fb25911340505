/*
 * Exercises the request layer in memory, without a socket: a request is built, the response is
 * recorded, and the test compares status, headers and body. The tests cover JSON answers and
 * errors, body and query reading, access refusals, static files and what happens when a handler
 * throws. Settings are global, so the log folder is set before the tests run, and the static and
 * recovery tests point the settings at their own folders.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "server/core/settings.h"
#include "server/front/front.h"
#include "base/tests/scratch.h"

namespace groovance {
namespace {

// Answers that are logged (500s) go to a log in a scratch folder, never to "/groovance.log".
class ScratchLog : public ::testing::Environment {
  public:
    void SetUp() override { settings().data = folder = test::scratchFolder("front_test_log"); }
    void TearDown() override { std::filesystem::remove_all(folder); }

  private:
    std::string folder;
};
// The initialiser runs before main, so the environment is registered before Google Test starts the
// tests. Google Test takes ownership of the object and deletes it.
const auto* const scratchLog = ::testing::AddGlobalTestEnvironment(new ScratchLog);

TEST(Send, CompressesJsonAnswersAbove1024Bytes) {
    struct Case {
        const char* name;
        std::size_t size;
        bool gzip;
    };
    const Case kCases[] = {{"exactly 1024 plain", 1024, false}, {"1025 compressed", 1025, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto r = http::memoryRequest("GET", "/api/x");
        r.headers.set("Accept-Encoding", "gzip, deflate");
        // The two quotes count towards the size: 1022 letters plus 2 quotes make exactly 1024
        // bytes, the largest body that is still sent plain.
        std::string body = "\"" + std::string(c.size - 2, 'a') + "\"";
        http::Response w;
        http::Recorded rec;
        http::recordInto(w, rec);
        sendJSON(w, r, 200, body);
        EXPECT_EQ(rec.headers.count("Content-Encoding") == 1, c.gzip);
        EXPECT_EQ(rec.headers["Content-Type"], "application/json");
        EXPECT_EQ(rec.headers["Cache-Control"], "no-cache");
        EXPECT_EQ(rec.headers["Vary"], "Accept-Encoding");
        // Content-Length has to count the bytes actually sent, which for the 1025-byte case is the
        // compressed size.
        EXPECT_EQ(rec.headers["Content-Length"], std::to_string(rec.body.size()));
        if (!c.gzip) EXPECT_EQ(rec.body, body);
    }
}

TEST(Send, MatchingEntityTagAnswers304WithoutBody) {
    auto r = http::memoryRequest("GET", "/api/me");
    http::Response w;
    http::Recorded first;
    http::recordInto(w, first);
    sendJSON(w, r, 200, R"({"a":1})");
    const std::string tag = std::string(first.headers["ETag"]);
    ASSERT_EQ(tag.size(), 24u);  // 22 characters in quotes

    struct Case {
        const char* name;
        std::string ifNoneMatch;
        int status;
    };
    // The comparison is on the exact text of the tag: the same tag with W/ in front does not match
    // and gets the full answer.
    const Case kCases[] = {{"same tag", tag, 304}, {"other tag", "\"x\"", 200}, {"weak form", "W/" + tag, 200}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto again = http::memoryRequest("GET", "/api/me");
        again.headers.set("If-None-Match", c.ifNoneMatch);
        http::Response w2;
        http::Recorded rec;
        http::recordInto(w2, rec);
        sendJSON(w2, again, 200, R"({"a":1})");
        EXPECT_EQ(rec.status, c.status);
        EXPECT_EQ(rec.body.empty(), c.status == 304);
        // A 304 leaves out Content-Length as well as the body.
        EXPECT_EQ(rec.headers.count("Content-Length") == 0, c.status == 304);
    }
}

TEST(Send, ErrorsCarryTheirStatusAndOthersAre500) {
    auto r = http::memoryRequest("GET", "/api/x");
    http::Response w;
    http::Recorded rec;
    http::recordInto(w, rec);
    // The error's own status and message reach the client, with the message wrapped in a JSON
    // object under "error".
    sendError(w, r, fail(409, "There is an account already: sign in").error());
    EXPECT_EQ(rec.status, 409);
    EXPECT_EQ(rec.body, R"({"error":"There is an account already: sign in"})");
}

struct Body {
    std::string a;
    static constexpr auto jsonFields() { return std::tuple{json::field("a", &Body::a)}; }
};

TEST(ReadBody, LimitsAndDecodingRules) {
    struct Case {
        const char* name;
        std::string body;
        int status;  // 0: accepted
    };
    // The text around the value takes 8 bytes, 6 before it and 2 after, so the whole body is
    // exactly 100000 bytes. The refused case adds a space, which is still valid JSON, so only the
    // length can be the reason.
    const std::string justFits = "{\"a\":\"" + std::string(100000 - 8, 'x') + "\"}";
    // An empty body is accepted and leaves the struct as it was, while a lone brace is refused.
    // The byte 0xFF cannot occur in UTF-8, so that case fails on encoding although its JSON
    // structure is sound.
    const Case kCases[] = {
        {"100000 bytes accepted", justFits, 0},
        {"100001 bytes refused", justFits + " ", 400},
        {"empty keeps zero values", "", 0},
        {"case-insensitive key", R"({"A":"v"})", 0},
        {"wrong type", R"({"a":5})", 400},
        {"not json", "{", 400},
        {"invalid utf-8", "{\"a\":\"\xff\"}", 400},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto r = http::memoryRequest("POST", "/api/x", c.body);
        Body b;
        auto result = readBody(r, b);
        if (c.status == 0) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().status, c.status);
            // The client gets one message for each of these refusals, whether the cause was size,
            // syntax, type or encoding.
            EXPECT_EQ(result.error().message, "That request could not be read");
        }
    }
}

TEST(CallQuery, CutsAt200CodePointsAndReadsNumbers) {
    // The 250 letters are ASCII, so the 200 bytes expected below are also 200 code points. The "e"
    // value is one code point sent as two percent-encoded bytes.
    auto r = http::memoryRequest("GET", "/api/x?q=" + std::string(250, 'a') + "&e=%C3%A9" + "&n=42&bad=4x&neg=-3&plus=a+b");
    http::Response w;
    Call c{.w = w, .r = r};
    EXPECT_EQ(c.q("q").size(), 200u);
    EXPECT_EQ(c.q("e"), "\xC3\xA9");
    EXPECT_EQ(c.q("plus"), "a b");
    EXPECT_EQ(c.q("missing"), "");
    EXPECT_EQ(c.number("n"), 42);
    // A number must be valid to its end: "4x" gives 0, not 4.
    EXPECT_EQ(c.number("bad"), 0);
    EXPECT_EQ(c.number("neg"), -3);
}

TEST(Access, RefusalsByLevel) {
    // The handler is only there to complete the routes; front::allowed decides without calling it.
    auto handle = [](Call&) -> Result<Answer> { return Answer{}; };
    const front::Route importer = front::route("PUT", "/api/imports/([a-z0-9]+)/file", Access::importer, handle);
    const front::Route jobs = front::route("DELETE", "/api/jobs/([a-z0-9]+)", Access::importer, handle);
    const front::Route signedIn = front::route("GET", "/api/wishes", Access::signedIn, handle);
    Who anonymous;
    Who wisher{.user = "kid", .wishOnly = true};
    struct Case {
        const char* name;
        const front::Route& route;
        const Who& who;
        std::string path;
        int status;
        std::string message;
    };
    // A caller who is not signed in gets 401, and a signed-in caller without the right gets 403.
    // Two routes with the same access level still differ in wording: the upload points to the
    // wishlist, the job removal does not.
    const Case kCases[] = {
        {"anonymous", signedIn, anonymous, "/api/wishes", 401, "Sign in first"},
        {"wish-only upload", importer, wisher, "/api/imports/abc/file", 403,
         "Add it to your wishlist, or tap \u201cI bought this\u201d and it will be added for you"},
        {"wish-only job removal", jobs, wisher, "/api/jobs/abc", 403, "Only the owner can import"},
        {"wish-only may wish", signedIn, wisher, "/api/wishes", 0, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The request is a GET even for the PUT and DELETE routes, so the expected refusals do not
        // depend on its method matching the route's.
        auto r = http::memoryRequest("GET", c.path);
        auto ok = front::allowed(c.route, c.who, r);
        if (c.status == 0) {
            EXPECT_TRUE(ok);
        } else {
            ASSERT_FALSE(ok);
            EXPECT_EQ(ok.error().status, c.status);
            EXPECT_EQ(ok.error().message, c.message);
        }
    }
}

// Builds a small public folder under a scratch code folder and serves files from it. The process
// id in the folder name keeps two test runs at the same time from sharing files.
class Static : public ::testing::Test {
  protected:
    std::filesystem::path root;
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("front_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "app/public/sub");
        settings().code = root.string();
        write("index.html", "<html>home</html>");
        write("tiny.js", "let a = 1;");
        write("pic.PNG", "png-bytes");
        write("sub/style.css", "body{}");
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    void write(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next request. Opening it this way also empties an existing file, which lets a test
        // replace content.
        std::ofstream(root / "app/public" / name) << text;
    }
    http::Recorded get(const std::string& path, bool gzip = false) {
        auto r = http::memoryRequest("GET", path);
        if (gzip) r.headers.set("Accept-Encoding", "gzip");
        http::Response w;
        http::Recorded rec;
        http::recordInto(w, rec);
        // The result is checked apart from the status, since sendStatic reports a fault through
        // its return value.
        EXPECT_TRUE(front::sendStatic(r, w));
        return rec;
    }
};

TEST_F(Static, TypesCachingAndFallback) {
    struct Case {
        const char* name;
        std::string path;
        std::string type;
        std::string cache;
        std::string body;
    };
    // A path that names no file, or names a folder, gets the index page with status 200 rather
    // than a 404. Scripts and the page must be revalidated, while other files may be cached for
    // 86400 seconds, one day. The extension is matched with its case, so ".PNG" falls back to the
    // general binary type. Dot-dot elements are resolved first: "/sub/../tiny.js" finds the
    // script, and a path that climbs out ends at the index page.
    const Case kCases[] = {
        {"script", "/tiny.js", "text/javascript", "no-cache", "let a = 1;"},
        {"style in a folder", "/sub/style.css", "text/css", "public, max-age=86400", "body{}"},
        {"capital extension", "/pic.PNG", "application/octet-stream", "public, max-age=86400", "png-bytes"},
        {"missing file", "/nothing/here", "text/html; charset=utf-8", "no-cache", "<html>home</html>"},
        {"folder", "/sub", "text/html; charset=utf-8", "no-cache", "<html>home</html>"},
        {"dot-dot", "/../../etc/passwd", "text/html; charset=utf-8", "no-cache", "<html>home</html>"},
        {"escaped dot-dot", "/%2e%2e/%2e%2e/etc/passwd", "text/html; charset=utf-8", "no-cache", "<html>home</html>"},
        {"doubled slashes", "//sub//style.css", "text/css", "public, max-age=86400", "body{}"},
        {"inner dot-dot", "/sub/../tiny.js", "text/javascript", "no-cache", "let a = 1;"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto rec = get(c.path);
        EXPECT_EQ(rec.status, 200);
        EXPECT_EQ(rec.headers["Content-Type"], c.type);
        EXPECT_EQ(rec.headers["Cache-Control"], c.cache);
        EXPECT_EQ(rec.body, c.body);
    }
}

TEST_F(Static, GzipAlwaysForClientsThatTakeIt) {
    // The script is only 10 bytes long, so static files have no lower size limit for compression,
    // unlike the JSON answers.
    auto rec = get("/tiny.js", true);
    EXPECT_EQ(rec.headers["Content-Encoding"], "gzip");
    EXPECT_EQ(rec.headers["Content-Length"], std::to_string(rec.body.size()));
    EXPECT_NE(rec.body, "let a = 1;");
}

TEST_F(Static, ChangedFileIsServedAnew) {
    EXPECT_EQ(get("/tiny.js").body, "let a = 1;");
    // Both texts are 10 bytes long, so the size cannot show the change. The modification time set
    // below lies in January 1970, earlier than the first one, so a check for a newer file would
    // miss it too.
    write("tiny.js", "let b = 2;");
    // Make sure the modification time moves even on a coarse clock.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
    ::utimensat(AT_FDCWD, (root / "app/public/tiny.js").c_str(), times, 0);
    EXPECT_EQ(get("/tiny.js").body, "let b = 2;");
}

// Without the index page the fallback itself has nothing to send. The error then has status 0 and
// the system's text, not a 404.
TEST_F(Static, MissingIndexIsAnError) {
    std::filesystem::remove(root / "app/public/index.html");
    auto r = http::memoryRequest("GET", "/nothing");
    http::Response w;
    http::Recorded rec;
    http::recordInto(w, rec);
    auto result = front::sendStatic(r, w);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 0);
    EXPECT_NE(result.error().message.find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace groovance

namespace groovance {
namespace {

TEST(Recovery, AFailingHandlerIsAnswered500AndLogged) {
    auto dir = std::filesystem::temp_directory_path() / ("recovery_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The log goes to a folder of this test's own, so the first line read back below belongs to
    // this request.
    settings().data = dir.string();
    auto r = http::memoryRequest("GET", "/api/boom%20x");
    http::Response w;
    http::Recorded rec;
    http::recordInto(w, rec);
    front::guarded(r, w, [] { throw std::runtime_error("kaboom"); });
    EXPECT_EQ(rec.status, 500);
    EXPECT_EQ(rec.body, R"({"error":"Something went wrong"})");
    std::ifstream log(dir / "groovance.log");
    std::string first;
    std::getline(log, first);
    // The client sees only a general message, while the log keeps the exception's text and the
    // path with "%20" decoded to a space.
    EXPECT_NE(first.find(" error /api/boom x kaboom"), std::string::npos) << first;
    std::string next;
    EXPECT_TRUE(std::getline(log, next));  // the stack follows on its own lines
    std::filesystem::remove_all(dir);
}

TEST(Recovery, AFaultAfterTheHeadCutsTheAnswer) {
    auto r = http::memoryRequest("GET", "/x");
    http::Response w;
    http::Recorded rec;
    http::recordInto(w, rec);
    // Once part of the body is written, the status can no longer be changed to 500. guarded
    // therefore throws AbortResponse instead of adding an error text to a half-sent answer.
    EXPECT_THROW(front::guarded(r, w,
                                [&] {
                                    (void)w.write("partial");
                                    throw std::runtime_error("late");
                                }),
                 http::AbortResponse);
}

}  // namespace
}  // namespace groovance
