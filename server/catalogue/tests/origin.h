// A scripted HTTP origin on 127.0.0.1 for tests of the outside-service clients, and a scratch log.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/core/settings.h"

namespace groovance::test {

struct Asked {
    std::string method, target, body;
    std::vector<std::string> headerLines;  // as sent, "Name: value"

    // Returns the first header whose name matches, less one leading blank. A missing header and an
    // empty one both give "".
    std::string header(std::string_view name) const {
        for (const auto& line : headerLines) {
            auto colon = line.find(':');
            if (colon != std::string::npos && json::keyEquals(line.substr(0, colon), name)) {
                auto v = line.substr(colon + 1);
                return v.starts_with(' ') ? v.substr(1) : v;
            }
        }
        return {};
    }
    // For "/genius/search?q=A+Song" this is "/genius/search" and query() is "q=A+Song", still
    // encoded. Without a "?" the path is the whole target and the query is empty.
    std::string path() const { return target.substr(0, target.find('?')); }
    std::string query() const {
        auto q = target.find('?');
        return q == std::string::npos ? std::string() : target.substr(q + 1);
    }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string raw;  // when set, sent as it is in place of an answer made of status and body
};

// Answers one request per connection, in arrival order, with what `answer` says.
class Origin {
public:
    // Port 0 lets the system pick a free port, which getsockname then reads back. The thread
    // starts last because serve() needs the listening socket.
    explicit Origin(std::function<Reply(const Asked&)> answer) : answer(std::move(answer)) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(listen(listener, 64), 0);
        socklen_t len = sizeof at;
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
        port = ntohs(at.sin_port);
        serving = std::jthread([this] { serve(); });
    }
    // The order matters: shutdown wakes the thread blocked in accept, which then fails and ends
    // serve(). Closing the socket before the join could let its number be reused while the thread
    // still accepts on it.
    ~Origin() {
        shutdown(listener, SHUT_RDWR);
        serving.join();
        close(listener);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // Returns a copy made under the lock, so a caller can walk through it while further requests
    // arrive.
    std::vector<Asked> asked() {
        std::lock_guard hold(lock);
        return log;
    }
    // Requests whose target (path and query) is exactly this.
    int count(std::string_view target) {
        int n = 0;
        for (const auto& a : asked()) n += a.target == target;
        return n;
    }
    // Requests whose path (without the query) is exactly this.
    int countPath(std::string_view path) {
        int n = 0;
        for (const auto& a : asked()) n += a.path() == path;
        return n;
    }
    void forget() {
        std::lock_guard hold(lock);
        log.clear();
    }

    int port = 0;

private:
    void serve() {
        for (;;) {
            int c = accept(listener, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[65536];
            // The head may arrive in several pieces, so it reads on until the blank line. A client
            // that hangs up earlier is neither recorded nor answered.
            while (in.find("\r\n\r\n") == std::string::npos) {
                auto n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            auto end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                close(c);
                continue;
            }
            Asked a;
            std::string head = in.substr(0, end);
            std::string rest = in.substr(end + 4);
            std::size_t lineEnd = head.find("\r\n");
            std::string first = head.substr(0, lineEnd);
            a.method = first.substr(0, first.find(' '));
            // In "GET /a?x HTTP/1.1" the method ends at 3 and the last blank is at 8, so the
            // target is the 8 - 3 - 1 = 4 characters from position 4, "/a?x".
            a.target = first.substr(a.method.size() + 1, first.rfind(' ') - a.method.size() - 1);
            // `at` stands on the line break before a header, hence the + 2 to reach its text; the
            // last header has no break after it and ends the loop.
            for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
                std::size_t next = head.find("\r\n", at + 2);
                a.headerLines.push_back(
                    head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
                at = next;
            }
            std::size_t want = a.header("Content-Length").empty() ? 0 : std::stoul(a.header("Content-Length"));
            // `rest` may already hold body bytes that came along with the head, so only what is
            // lacking is read.
            while (rest.size() < want) {
                auto n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                rest.append(buf, static_cast<std::size_t>(n));
            }
            a.body = rest;
            {
                // Recorded before the reply goes out, so a client that has its answer is sure to
                // find its request in asked(). The lock is released before `answer` runs.
                std::lock_guard hold(lock);
                log.push_back(a);
            }
            Reply r = answer(a);
            std::string out = !r.raw.empty() ? r.raw : "HTTP/1.1 " + std::to_string(r.status) +
                              " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
            for (std::size_t sent = 0; sent < out.size();) {
                // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
                // connection into an error return instead of a SIGPIPE that would end the test
                // process.
                auto n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;  // the client stopped reading
                sent += static_cast<std::size_t>(n);
            }
            close(c);
        }
    }

    // Called on the serving thread, so whatever it shares with the test needs its own lock.
    std::function<Reply(const Asked&)> answer;
    int listener = -1;
    std::mutex lock;
    std::vector<Asked> log;
    std::jthread serving;
};

// A scratch folder that receives the server's log; settings() are restored afterwards.
class ScratchLog {
public:
    ScratchLog() : saved(settings()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "groovance_test.XXXXXX").string();
        // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        settings().data = root;
    }
    // Puts the settings back before deleting the folder, so settings().data does not point at a
    // removed one.
    ~ScratchLog() {
        settings() = saved;
        std::filesystem::remove_all(root);
    }

    // The log's lines without their time stamps ("YYYY-MM-DD HH:MM:SS ").
    std::vector<std::string> lines() const {
        std::ifstream in(root + "/groovance.log");
        std::vector<std::string> out;
        // The stamp with its trailing blank is 10 + 1 + 8 + 1 = 20 characters; a line no longer
        // than that is kept whole. A log file that does not exist gives no lines.
        for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
        return out;
    }

    std::string root;

private:
    Settings saved;
};

}  // namespace groovance::test
