// The one fetcher of outside services: a request with its headers, its answer's status, body and
// error, a JSON body decoded into a record.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace groovance {

// What one outside request came to: the HTTP status (0 when no answer came) and the error, if any.
// Callers need both: a transport failure (0) is told apart from a refusal by the service.
struct Fetched {
    int status = 0;
    std::optional<Error> error;

    [[nodiscard]] bool ok() const { return !error; }
    [[nodiscard]] Result<> result() const {
        if (error) return std::unexpected(*error);
        return {};
    }
};

// Bodies longer than this are cut here without notice.
inline constexpr std::size_t kMaxBody = 33'554'432;

// Sends one request and reads its body, at most kMaxBody bytes. Sends User-Agent "Groovance",
// then `headers` under their canonical names (a given User-Agent replaces the default).
// Status < 300: `into` receives the body and there is no error. Status >= 300: the error
// "<host> <status>" and `into` is untouched. No answer: status 0 and
// "could not reach <host>: <cause>". Host is the URL's host, with its port if the URL names one.
// A header value with control characters is refused before sending (status 0). Thread-safe;
// each request has 10 seconds in all, redirects included.
[[nodiscard]] Fetched fetchBytes(std::string_view method, const std::string& url,
                                 const std::map<std::string, std::string>& headers,
                                 std::string_view body, std::string& into);

// As fetchBytes, then decodes a body of status < 300 into `into` (any codec type or json::Value);
// a decoding error comes with the status.
template <class T>
[[nodiscard]] Fetched fetchJSON(std::string_view method, const std::string& url,
                                const std::map<std::string, std::string>& headers,
                                std::string_view body, T& into) {
    std::string raw;
    Fetched got = fetchBytes(method, url, headers, body, raw);
    if (!got.ok()) return got;
    if (auto decoded = json::decode(raw, into); !decoded) got.error = decoded.error();
    return got;
}

}  // namespace groovance
