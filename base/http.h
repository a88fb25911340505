// HTTP request and response records as handlers see them, independent of the socket.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "base/error.h"

namespace groovance::http {

using Fields = boost::beast::http::fields;

// Thrown by a handler to drop the connection without an answer or a log line.
struct AbortResponse {};

struct Request {
    std::string method;
    std::string target;  // as received
    std::string path;    // escaped path: the target up to "?"
    std::string query;   // raw query, without "?"
    unsigned version = 11;
    Fields headers;
    std::string peer;  // the peer's IP address
    bool peerLoopback = false;
    // Reads up to `size` bytes of the body; 0 at its end. Empty for a request without a body source.
    std::function<Result<std::size_t>(char*, std::size_t)> readSome;

    // First value of a header, or empty text.
    [[nodiscard]] std::string header(std::string_view name) const;
    [[nodiscard]] bool hasHeader(std::string_view name) const;
    // The path with percent escapes decoded.
    [[nodiscard]] std::string decodedPath() const;
    // Query values in order, decoded ("+" is a blank); malformed pairs are dropped.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> queryValues() const;
    // First value of a query key, if present.
    [[nodiscard]] std::optional<std::string> queryValue(std::string_view key) const;
};

// The response writer. The transport fills in `sendHead`/`sendData`; tests use `memoryResponse`.
struct Response {
    Fields headers;
    std::function<Result<>(int status, Fields& headers)> sendHead;
    std::function<Result<>(std::string_view bytes)> sendData;

    // Writes the status and headers, once; later calls do nothing.
    Result<> writeHead(int status);
    // Writes body bytes, after a 200 head if none was written yet.
    Result<> write(std::string_view bytes);
    [[nodiscard]] bool headWritten() const { return status_ != 0; }
    [[nodiscard]] int status() const { return status_; }

  private:
    int status_ = 0;
};

// An in-memory exchange for handler tests.
struct Recorded {
    int status = 0;
    Fields headers;
    std::string body;
};
void recordInto(Response& w, Recorded& into);
Request memoryRequest(std::string method, std::string target, std::string body = {});

// Percent-decodes text; nullopt when an escape is malformed. `plusIsBlank` for query parts.
std::optional<std::string> unescape(std::string_view s, bool plusIsBlank);

}  // namespace groovance::http
