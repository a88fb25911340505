/*
 * Tests the HTTP server over real loopback sockets, and range parsing and file answers in memory.
 * The socket tests start a server on a port the system picks, write raw request bytes with
 * sendText and gather the raw answer with readAll or watch for the end with closedWithin, so
 * framing, keep-alive and closing are seen as a client sees them. Server threads are detached and
 * run on after the test that started them, so a handler must own or share what it uses. The file
 * tests need no socket: serveWithRange builds a request, records the response and returns its
 * status, headers and body.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/content.h"
#include "base/serve.h"
#include "base/tests/scratch.h"

namespace groovance {
namespace {

using namespace std::chrono_literals;

// A listener on an ephemeral port, with short limits so stalls show quickly.
struct Running {
    // Set before the server thread starts, so a test may connect as soon as the constructor
    // returns.
    unsigned short port = 0;
    Running(http::Handler h, http::Limits limits) {
        auto l = http::listen("127.0.0.1", "0");
        EXPECT_TRUE(l);
        // Port "0" asks the system for a free port, so the number has to be read back from the
        // bound socket.
        port = http::boundPort(**l);
        // The thread holds its own copies of the listener handle, the handler and the limits,
        // because this object is gone at the end of the test while serve may still be running.
        std::thread([l = *l, h = std::move(h), limits]() mutable { (void)http::serve(*l, h, limits); }).detach();
    }
};

// Opens a blocking connection to the loopback address; the port comes in host byte order. The
// caller owns the descriptor and closes it. A failed connect is noted as a test failure, but the
// descriptor is returned all the same.
int connectTo(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// One send call must take the whole text; on a blocking socket it waits while the buffers are
// full, which is how the large bodies get through. MSG_NOSIGNAL makes writing to a closed
// connection an error return instead of a signal that would end the test program. ASSERT leaves
// this helper, not the calling test.
void sendText(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// Reads until the peer closes or `until` appears, within `limit`.
std::string readAll(int fd, std::chrono::milliseconds limit, std::string_view until = {}) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Waiting in steps of 50 ms keeps the deadline: a silent peer costs at most about one step
        // beyond the limit, where a plain recv could block for good.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the peer's close, a negative number an error. Either way the text gathered so
        // far is returned, and the caller judges by that.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The search covers the whole text gathered, not just the last piece, since the marker may
        // be split between two reads. Without a marker, a peer that keeps the connection open
        // costs the full limit.
        if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
}

// True once the peer has closed or reset the connection. Bytes that still arrive are read and
// dropped one by one, so an answer ahead of the close does not hide it; what a test needs from the
// answer must be read before this.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char c;
            if (::recv(fd, &c, 1, 0) <= 0) return true;
        }
    }
    return false;
}

// Answers with method, path and query, so the text tells which request was served: "/a?x=1" gives
// "GET /a x=1", and without a query the text ends in a blank, "GET /b ". It does not read the
// request's body, which the test of early answers relies on.
void echoPath(http::Request& r, http::Response& w) {
    std::string body = r.method + " " + r.path + " " + r.query;
    w.headers.set("Content-Length", std::to_string(body.size()));
    (void)w.write(body);
}

TEST(Serve, KeepAliveAndPipelining) {
    Running s(echoPath, {});
    int fd = connectTo(s.port);
    // Both requests leave in one send, so the second may already be in the server's buffer while
    // the first is answered. Neither asks for a close, so the connection has to outlive the first
    // answer.
    sendText(fd, "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string out = readAll(fd, 2000ms, "GET /b ");
    EXPECT_NE(out.find("GET /a x=1"), std::string::npos);
    EXPECT_NE(out.find("GET /b "), std::string::npos);
    ::close(fd);
}

TEST(Serve, StalledHeaderIsCutOffAndDoesNotStallOthers) {
    // Both limits are one second, so the unfinished request must be cut well within the three
    // seconds allowed below.
    Running s(echoPath, {.header = 1s, .idle = 1s});
    int slow = connectTo(s.port);
    sendText(slow, "GET /slow HTTP/1.1\r\nHost: h\r\n");  // never finishes its header
    int fast = connectTo(s.port);
    // Asking for a close lets readAll end when the answer is complete instead of at its limit.
    sendText(fast, "GET /fast HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(readAll(fast, 1000ms).find("GET /fast"), std::string::npos);
    EXPECT_TRUE(closedWithin(slow, 3000ms));
    ::close(fast);
    ::close(slow);
}

TEST(Serve, IdleKeepAliveIsClosed) {
    // The header limit is longer than the three seconds waited below, so a close in time points to
    // the idle limit.
    Running s(echoPath, {.header = 5s, .idle = 1s});
    int fd = connectTo(s.port);
    sendText(fd, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(readAll(fd, 1000ms, "GET /a").find("GET /a"), std::string::npos);
    EXPECT_TRUE(closedWithin(fd, 3000ms));
    ::close(fd);
}

TEST(Serve, ProtocolErrorsAreAnsweredNotFatal) {
    Running s(echoPath, {});
    struct Case {
        const char* name;
        std::string request;
        // The start of the expected answer, compared over its own length.
        std::string expect;
    };
    // The same 100,000 bytes are refused in a header field but served in the target. The long
    // target also comes without a Host field and is still answered with 200.
    const Case kCases[] = {
        {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400"},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
        {"oversized header", "GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
        {"one huge field", "GET / HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
        {"long target", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 200"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each case, as an error may end the old one. The result of the
        // send is not checked: the server may refuse an oversized request before it has taken all
        // of it.
        int fd = connectTo(s.port);
        ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
        // An answer shorter than the expected prefix, even an empty one, simply compares unequal.
        EXPECT_EQ(readAll(fd, 2000ms).substr(0, c.expect.size()), c.expect);
        ::close(fd);
    }
    // After all the bad requests the same server must still serve an ordinary one.
    int fd = connectTo(s.port);
    sendText(fd, "GET /still HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(readAll(fd, 2000ms).find("GET /still"), std::string::npos);
    ::close(fd);
}

// The body read in pieces of `piece` bytes; "[cut]" at its end when a read failed.
std::string readWhole(http::Request& r, std::size_t piece) {
    std::string got;
    // A piece smaller than the body forces several reads: with 7, "hello world" needs at least
    // two.
    std::vector<char> buf(piece);
    for (;;) {
        // Three outcomes: an error, 0 for the end of the body, or the number of bytes now in the
        // buffer. The mark goes behind what was read, so an answer can show both how much came and
        // that it was cut.
        auto n = r.readSome(buf.data(), buf.size());
        if (!n) return got + "[cut]";
        if (*n == 0) return got;
        got.append(buf.data(), *n);
    }
}

TEST(Serve, UnknownLengthIsChunkedAndBodiesAreRead) {
    // The handler states no length, so the server has to frame the answer in chunks.
    Running s(
        [](http::Request& r, http::Response& w) {
            // Pieces of 7 match neither of the request's chunks, 5 and 6 bytes, so reads and
            // chunks need not line up.
            const std::string got = readWhole(r, 7);
            (void)w.write("got:");
            (void)w.write(got);
        },
        {});
    int fd = connectTo(s.port);
    sendText(fd, "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    // The connection stays open, so the closing zero chunk is the sign that the answer is
    // complete.
    std::string out = readAll(fd, 2000ms, "0\r\n\r\n");
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("Transfer-Encoding: chunked"), std::string::npos);
    // Each write comes out as a chunk of its own, its size in hexadecimal: 4 for "got:", then b,
    // which is 11, for "hello world".
    EXPECT_NE(out.find("4\r\ngot:\r\nb\r\nhello world\r\n0\r\n\r\n"), std::string::npos);
    ::close(fd);
}

// A body of a stated length is read to its last byte and no further: the next request's bytes,
// sent in the same packet, stay for that request; a body cut short is an error, not an end.
TEST(Serve, LengthBodiesEndAtTheirLength) {
    Running s(
        [](http::Request& r, http::Response& w) {
            // The path in front and the ";" behind make the body's end visible: a byte too many or
            // too few changes the text between them.
            const std::string body = r.path + ":" + readWhole(r, 7) + ";";
            w.headers.set("Content-Length", std::to_string(body.size()));
            (void)w.write(body);
        },
        {});
    int fd = connectTo(s.port);
    // The 11 bytes of the first body run straight into the next request line. The second body
    // announces 3 bytes, but only "ab" is sent for now.
    sendText(fd, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello worldPOST /b HTTP/1.1\r\nHost: h\r\n"
                 "Content-Length: 3\r\n\r\nab");
    // Gives the server time to use up "ab" and wait for the last byte, so the body is completed by
    // a later packet.
    std::this_thread::sleep_for(100ms);
    sendText(fd, "c");
    std::string out = readAll(fd, 2000ms, "/b:abc;");
    EXPECT_NE(out.find("/a:hello world;"), std::string::npos) << out;
    EXPECT_NE(out.find("/b:abc;"), std::string::npos) << out;
    ::close(fd);

    fd = connectTo(s.port);
    // Ten bytes are announced and three sent. The shutdown below ends only the client's sending
    // side, so the server meets the end of input seven bytes early while an answer could still be
    // read.
    sendText(fd, "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
    ::shutdown(fd, SHUT_WR);
    // Taking the early end for the end of the body would answer "/c:abc;". With the error
    // reported, readWhole's mark stands before the ";".
    EXPECT_EQ(readAll(fd, 2000ms).find("/c:abc;"), std::string::npos);
    ::close(fd);
}

// A large body is read in batches, yet a trickle slower than a batch per stall period is progress
// and is never cut off; a body that stops moving is.
TEST(Serve, ASlowBodyIsProgressAndAStalledOneIsCutOff) {
    // Answers with the number of bytes and whether the body came whole. For a cut body the number
    // is five too high, as readWhole's mark is part of the text.
    auto counted = [](http::Request& r, http::Response& w) {
        const std::string got = readWhole(r, 1 << 20);
        const std::string body = std::to_string(got.size()) + (got.ends_with("[cut]") ? " cut" : " whole");
        w.headers.set("Content-Length", std::to_string(body.size()));
        (void)w.write(body);
    };
    // The trickle below lasts about 800 ms, more than twice the stall limit, but its pauses are
    // only 100 ms. A limit on the whole body or on filling a batch would cut it; one on silence
    // does not.
    Running s(counted, {.stall = 300ms});
    int fd = connectTo(s.port);
    sendText(fd, "PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n");
    sendText(fd, std::string(1000000, 'a'));
    for (int i = 0; i < 8; ++i) {  // 10 bytes every 100 ms: far below a batch per stall period
        std::this_thread::sleep_for(100ms);
        sendText(fd, std::string(10, 'b'));
    }
    // 1,000,000 and 8 times 10 and 999,920 make exactly the 2,000,000 announced; fewer would leave
    // the server waiting.
    sendText(fd, std::string(1000000 - 80, 'c'));
    EXPECT_NE(readAll(fd, 3000ms, "whole").find("2000000 whole"), std::string::npos);
    ::close(fd);

    fd = connectTo(s.port);
    sendText(fd, "PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n");
    // A quarter of the body, then silence with the connection left open, so the end has to come
    // from the server's own limit.
    sendText(fd, std::string(500000, 'a'));
    EXPECT_TRUE(closedWithin(fd, 3000ms));  // nothing more comes: the connection ends
    ::close(fd);
}

// A big answer, each write's outcome noted for the test to read.
struct BigAnswer {
    std::size_t size;
    // Milliseconds from the handler's start to the failed write, -1 while none has failed. Shared
    // and atomic, because the server runs a copy of this handler on another thread while the test
    // reads the value through its own copy.
    std::shared_ptr<std::atomic<int>> failedAfterMs = std::make_shared<std::atomic<int>>(-1);
    void operator()(http::Request&, http::Response& w) const {
        auto start = std::chrono::steady_clock::now();
        w.headers.set("Content-Length", std::to_string(size));
        // Whole blocks of 64 KiB are written, so the size must be a multiple of that to match the
        // stated length: 256 MiB is 4096 blocks, 24 MiB is 384.
        const std::string block(1 << 16, 'x');
        for (std::size_t sent = 0; sent < size; sent += block.size()) {
            if (!w.write(block)) {
                *failedAfterMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - start)
                                                      .count());
                return;
            }
        }
    }
};

TEST(Serve, AnswerIsCutOnlyWhenTheClientStopsReading) {
    // 256 MiB is far more than socket buffers normally hold, so the writes must come to a halt
    // when the client does not read.
    BigAnswer stalled{.size = std::size_t(256) << 20};
    Running s(stalled, {.header = 5s, .idle = 5s, .stall = 300ms});
    int fd = connectTo(s.port);
    sendText(fd, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    // The client reads nothing: the write fails once no byte moved for the stall time.
    for (int i = 0; i < 50 && *stalled.failedAfterMs < 0; ++i) std::this_thread::sleep_for(100ms);
    // The clock starts before the first write, so a failure cannot show less than the stall time.
    // The upper bound lies below the 5 s header and idle limits, so those cannot have caused the
    // cut. If no write failed, the value is still -1 and this check fails.
    EXPECT_GE(*stalled.failedAfterMs, 300);
    EXPECT_LT(*stalled.failedAfterMs, 3000);
    ::close(fd);

    // A slow but steady reader takes far longer than the stall time in all, and gets everything.
    BigAnswer steady{.size = std::size_t(24) << 20};
    Running t(steady, {.header = 5s, .idle = 5s, .stall = 300ms});
    fd = connectTo(t.port);
    sendText(fd, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    std::size_t got = 0;
    auto start = std::chrono::steady_clock::now();
    while (got < steady.size && std::chrono::steady_clock::now() - start < 20s) {
        char buf[1 << 16];
        std::size_t round = 0;
        // A round takes 1 MiB, or up to one buffer more, and then pauses for 100 ms. 24 MiB
        // therefore need at least 23 rounds, over two seconds in all, while no single pause comes
        // near the stall time.
        while (round < (std::size_t(1) << 20)) {
            // With nothing waiting, the round ends instead of blocking and the next one tries
            // again. A closed connection brings no bytes either; the 20 s cap ends the loop then.
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            round += static_cast<std::size_t>(n);
        }
        got += round;
        std::this_thread::sleep_for(100ms);
    }
    // Makes sure the transfer really outlasted the stall time; a faster one would prove nothing.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
    // The count includes the answer's head, so it may exceed the size of the body.
    EXPECT_GE(got, steady.size);
    EXPECT_EQ(*steady.failedAfterMs, -1);
    ::close(fd);
}

TEST(Serve, EarlyAnswerDiscardsTheUnreadBodyForALimitedTime) {
    // Two limits on the discarding, one second and 1 MiB, whichever is reached first. The
    // announced body of 100,000,000 bytes is too large for either sender to finish before that.
    Running s(echoPath, {.header = 5s, .idle = 5s, .linger = 1000ms, .lingerBytes = 1 << 20});
    struct Case {
        const char* name;
        std::size_t before;  // body bytes sent before the answer is read
        std::size_t chunk;   // then sent on in these pieces
        std::chrono::milliseconds pause;
        // Counted from the moment the client has read the answer, which is later than the server's
        // own start; so the lower bound is 800 ms rather than the full second.
        std::chrono::milliseconds closedFrom, closedBy;  // when the server lets go
    };
    // With 10 ms between pieces of 1 KiB, a slow sender manages about 100 KiB in the second, far
    // below 1 MiB even after 100,000 bytes sent ahead. The fast one reaches 1 MiB with 16 pieces
    // of 64 KiB, so its close must come before the time could have run out.
    const Case kCases[] = {
        {"slow sender: the time runs out", 0, 1024, 10ms, 800ms, 2500ms},
        {"after part of the body", 100000, 1024, 10ms, 800ms, 2500ms},
        {"fast sender: the bytes run out", 0, 1 << 16, 0ms, 0ms, 800ms},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        int fd = connectTo(s.port);
        sendText(fd, "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n");
        if (c.before) sendText(fd, std::string(c.before, 'b'));
        // The answer comes at once, and the server stops sending after it.
        std::string out = readAll(fd, 3000ms);
        EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 200");
        // With the body left unread, the connection cannot carry another request, and the answer
        // has to say so.
        EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
        EXPECT_NE(out.find("POST /up "), std::string::npos);
        // What the client goes on sending is taken until the server closes: then sending fails.
        auto start = std::chrono::steady_clock::now();
        const std::string chunk(c.chunk, 'b');
        // The cap lies beyond each closedBy, so reaching it fails the last check of the case.
        while (std::chrono::steady_clock::now() - start < 5s) {
            // The first sends after the close may still succeed, as the bytes only enter the local
            // buffer; the error appears once the peer's reset has arrived. The upper bounds leave
            // room for this.
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
            std::this_thread::sleep_for(c.pause);
        }
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.closedFrom);
        EXPECT_LT(took, c.closedBy);
        ::close(fd);
    }
}

TEST(Listen, AddressRules) {
    EXPECT_EQ(http::listenAddress("127.0.0.1", "5040"), "127.0.0.1:5040");
    EXPECT_EQ(http::listenAddress("::1", "5040"), "[::1]:5040");
    // IPv6 is refused with an error, not listened on. The message has the address in brackets
    // where the port follows and bare where the address itself is named.
    auto v6 = http::listen("::1", "0");
    ASSERT_FALSE(v6);
    EXPECT_EQ(v6.error().message, "listen tcp4 [::1]:0: address ::1: non-IPv4 address");
    // Too large, a leading blank, a sign, letters and nothing at all: each is refused, and the
    // message repeats the text as it was given.
    for (const char* port : {"99999", " 80", "-1", "abc", ""}) {
        SCOPED_TRACE(port);
        auto bad = http::listen("127.0.0.1", port);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, "listen tcp4 127.0.0.1:" + std::string(port) + ": address " + port + ": invalid port");
    }
}


TEST(Content, RangesAreReadAsHttpServersReadThem) {
    using R = std::vector<http::ByteRange>;
    struct Case {
        const char* header;
        // No value means that the header cannot be satisfied; an empty list means that there is no
        // range to apply.
        std::optional<R> want;
    };
    // All against a size of 1000. Ends are inclusive, so 0-99 is 100 bytes; "990-" and "-10" both
    // name the last ten; 900-5000 is cut to the 100 bytes that exist.
    const Case cases[] = {
        {"", R{}},
        {"bytes=0-99", R{{0, 100}}},
        {"bytes=990-", R{{990, 10}}},
        {"bytes=-10", R{{990, 10}}},
        {"bytes=-5000", R{{0, 1000}}},
        {"bytes=900-5000", R{{900, 100}}},
        {"bytes=0-0, 5-9", R{{0, 1}, {5, 5}}},
        {"bytes=2000-, 0-1", R{{0, 2}}},  // the range past the end is dropped
        {"bytes=1000-", std::nullopt},     // nothing overlaps
        {"bytes=-0", std::nullopt},
        {"bytes=5-1", std::nullopt},
        {"bytes=a-b", std::nullopt},
        {"bytes=10", std::nullopt},
        {"bytes", std::nullopt},
        // Positions past 2^63 are clamped, not refused; other units are ignored.
        {"bytes=0-18446744073709551616", R{{0, 1000}}},
        {"bytes=990-99999999999999999999999999", R{{990, 10}}},
        {"bytes=-9223372036854775808", R{{0, 1000}}},
        {"bytes=18446744073709551616-", std::nullopt},
        {"bytes=18446744073709551616-, 0-1", R{{0, 2}}},
        {"Bytes=0-1", R{{0, 2}}},
        {"items=0-1", R{}},
        {"none", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto got = http::parseRange(c.header, 1000);
        // Presence first, then the number of ranges: the dereferences and the indexing below
        // depend on both.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        ASSERT_EQ(got->size(), c.want->size());
        for (std::size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i].start, (*c.want)[i].start);
            EXPECT_EQ((*got)[i].length, (*c.want)[i].length);
        }
    }
}

// Answers one GET of a file with the given Range header.
http::Recorded serveWithRange(const std::string& path, std::int64_t size, const std::string& range) {
    // An empty range stands for a request without the header.
    auto r = http::memoryRequest("GET", "/dl/album/1/0");
    if (!range.empty()) r.headers.set("Range", range);
    http::Response w;
    http::Recorded got;
    // The response must be tied to the record before serveFile writes to it.
    http::recordInto(w, got);
    // A multipart answer replaces this type with its own and repeats it inside the parts.
    w.headers.set("Content-Type", "audio/mpeg");
    const int fd = ::open(path.c_str(), O_RDONLY);
    http::serveFile(r, w, fd, size);
    ::close(fd);
    return got;
}

// One-byte ranges by the thousand once made an answer larger than the file.
TEST(Content, AbusiveRangeSetsAreCoalescedOrAnsweredWhole) {
    const std::string dir = test::scratchFolder("content_ranges_test");
    std::string bytes;
    // The byte at position p is 'a' + p % 26, so data from a wrong offset shows unless it is off
    // by a multiple of 26.
    for (int i = 0; i < 700000; ++i) bytes += static_cast<char>('a' + i % 26);
    std::ofstream(dir + "/big.mp3") << bytes;
    std::ofstream(dir + "/small.mp3") << bytes.substr(0, 1000);
    // ranges(3, 200) gives "bytes=0-0,200-200,400-400". A step of 1 makes the ranges adjacent, a
    // step of 0 repeats the first byte.
    auto ranges = [](int count, int step) {
        std::string out = "bytes=";
        for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
        return out;
    };
    struct Case {
        std::string name, file, range;
        int status;
        // An empty text here, or a count of 0 below, leaves that check out.
        std::string contentRange;  // for a single part
        std::size_t parts;         // of a multipart answer
    };
    // Ranges that touch, overlap or lie close become one: 0-9 and 40-49 are sent as 0-49, since
    // the 30 bytes between them cost less than another part's head. Ten parts of the small file
    // would outgrow its 1000 bytes with their heads, so it is sent whole with 200.
    const Case kCases[] = {
        {"3000 one-byte ranges far apart", "big", ranges(3000, 200), 200, "", 0},
        {"3000 adjacent one-byte ranges", "big", ranges(3000, 1), 206, "bytes 0-2999/700000", 0},
        {"3000 times the same byte", "big", ranges(3000, 0), 206, "bytes 0-0/700000", 0},
        {"overlapping ranges", "big", "bytes=0-99,50-149", 206, "bytes 0-149/700000", 0},
        {"ranges closer than a part's head", "big", "bytes=0-9,40-49", 206, "bytes 0-49/700000", 0},
        {"a few ranges far apart", "big", ranges(20, 10000), 206, "", 20},
        {"parts larger than the file", "small", ranges(10, 100), 200, "", 0},
        {"last position past 2^64", "big", "bytes=699990-18446744073709551616", 206, "bytes 699990-699999/700000", 0},
        {"suffix past 2^63", "big", "bytes=-9223372036854775808", 206, "bytes 0-699999/700000", 0},
        {"an unknown unit", "big", "items=0-9", 200, "", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::int64_t size = c.file == "big" ? 700000 : 1000;
        auto got = serveWithRange(dir + "/" + c.file + ".mp3", size, c.range);
        EXPECT_EQ(got.status, c.status);
        // The rule behind the table: however the ranges are put, the body is no larger than the
        // file.
        EXPECT_LE(got.body.size(), static_cast<std::size_t>(size));
        EXPECT_EQ(std::to_string(got.body.size()), std::string(got.headers["Content-Length"]));
        if (c.status == 200) {
            EXPECT_EQ(got.body, bytes.substr(0, static_cast<std::size_t>(size)));
        }
        if (!c.contentRange.empty()) {
            EXPECT_EQ(got.headers["Content-Range"], c.contentRange);
        }
        if (c.parts) {
            const std::string type(got.headers["Content-Type"]);
            ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
            // The boundary is read from the answer itself, so the test does not depend on its
            // value.
            const std::string mark = "--" + type.substr(type.find('=') + 1);
            std::size_t parts = 0;
            for (auto at = got.body.find(mark); at != std::string::npos; at = got.body.find(mark, at + 1)) ++parts;
            EXPECT_EQ(parts, c.parts + 1);  // and the closing line
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(Content, AFileIsServedWholeOrInTheRangesAsked) {
    const std::string dir = test::scratchFolder("content_test");
    const std::string path = dir + "/song.mp3";
    std::string bytes;
    for (int i = 0; i < 700000; ++i) bytes += static_cast<char>('a' + i % 26);
    std::ofstream(path) << bytes;
    auto fetch = [&](const std::string& range) {
        return serveWithRange(path, static_cast<std::int64_t>(bytes.size()), range);
    };
    auto whole = fetch("");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);
    EXPECT_EQ(whole.headers["Accept-Ranges"], "bytes");
    auto first = fetch("bytes=0-99");
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.body, bytes.substr(0, 100));
    EXPECT_EQ(first.headers["Content-Range"], "bytes 0-99/700000");
    // A closed range and an open one; the second is the file's last two bytes.
    auto two = fetch("bytes=0-1,699998-");
    EXPECT_EQ(two.status, 206);
    const std::string type(two.headers["Content-Type"]);
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
    const std::string mark = type.substr(type.find('=') + 1);
    // The exact layout: no line break before the first mark, one before each later mark, and "--"
    // after the last. Each part repeats the file's type and gives its own position, and "ab" is
    // bytes 0 and 1.
    EXPECT_EQ(two.body, "--" + mark + "\r\nContent-Range: bytes 0-1/700000\r\nContent-Type: audio/mpeg\r\n\r\nab\r\n--" +
                            mark + "\r\nContent-Range: bytes 699998-699999/700000\r\nContent-Type: audio/mpeg\r\n\r\n" +
                            bytes.substr(699998) + "\r\n--" + mark + "--\r\n");
    EXPECT_EQ(std::to_string(two.body.size()), std::string(two.headers["Content-Length"]));
    // The range starts past the end, so nothing can be sent; the answer gives the size with "*" in
    // place of the positions.
    auto missed = fetch("bytes=800000-");
    EXPECT_EQ(missed.status, 416);
    EXPECT_EQ(missed.headers["Content-Range"], "bytes */700000");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace groovance
