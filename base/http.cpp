/*
 * Decodes a request's path and query on demand and keeps a response's head ahead of its body. Path
 * and query are stored escaped, and decodedPath and queryValues run unescape anew at each call. In
 * a response, status_ is the only progress kept: zero means no head yet, and write then sends one
 * itself. recordInto and memoryRequest fill the function members that otherwise lead to a socket.
 */
#include "base/http.h"

#include <memory>

namespace groovance::http {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Two characters must follow the percent sign: in "a%4" i is 1 and the size 3, so the
            // cut escape is refused.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string Request::header(std::string_view name) const {
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return {};
    return std::string(it->value());
}

bool Request::hasHeader(std::string_view name) const {
    return headers.find(boost::beast::string_view(name.data(), name.size())) != headers.end();
}

std::string Request::decodedPath() const {
    auto d = unescape(path, false);
    // A malformed escape gives the path back still escaped, not an error.
    return d ? *d : path;
}

std::vector<std::pair<std::string, std::string>> Request::queryValues() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        // A semicolon is no separator and makes the pair unreadable, as in other servers.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        // Splitting comes before decoding, so an escaped "&" or "=" stays data. Only the first "="
        // counts: "a=b=c" gives "a" and "b=c".
        auto eq = pair.find('=');
        auto key = unescape(pair.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                  : unescape(pair.substr(eq + 1), true);
        if (!key || !value) continue;
        out.emplace_back(std::move(*key), std::move(*value));
    }
    return out;
}

std::optional<std::string> Request::queryValue(std::string_view key) const {
    for (auto& [k, v] : queryValues())
        if (k == key) return v;
    return std::nullopt;
}

Result<> Response::writeHead(int status) {
    if (status_ != 0) return {};
    // Set before sending, so a head that fails to go out is not tried again.
    status_ = status;
    if (!sendHead) return {};
    return sendHead(status, headers);
}

Result<> Response::write(std::string_view bytes) {
    // Empty input still brings out the head but stops before sendData, where a chunk of size zero
    // would end a chunked body.
    if (status_ == 0) TRY(writeHead(200));
    if (bytes.empty() || !sendData) return {};
    return sendData(bytes);
}

void recordInto(Response& w, Recorded& into) {
    // Both lambdas hold a reference, so `into` must outlive the use of `w`.
    w.sendHead = [&into](int status, Fields& headers) -> Result<> {
        into.status = status;
        into.headers = headers;
        return {};
    };
    w.sendData = [&into](std::string_view bytes) -> Result<> {
        into.body += bytes;
        return {};
    };
}

Request memoryRequest(std::string method, std::string target, std::string body) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    r.peer = "127.0.0.1";
    r.peerLoopback = true;
    // Shared, so that copies of the request read on from one common offset.
    auto source = std::make_shared<std::string>(std::move(body));
    auto offset = std::make_shared<std::size_t>(0);
    r.readSome = [source, offset](char* into, std::size_t size) -> Result<std::size_t> {
        // A body of 5 bytes read 4 at a time gives 4, 1, then 0 for its end.
        std::size_t n = std::min(size, source->size() - *offset);
        std::copy_n(source->data() + *offset, n, into);
        *offset += n;
        return n;
    };
    return r;
}

}  // namespace groovance::http
