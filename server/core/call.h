// What a route handler receives and how answers are written: the caller, JSON answers, errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace groovance::libraries {
struct Library;
}

namespace groovance {

using libraries::Library;

// The caller's Subsonic credentials, as the web interface sends them.
struct Creds {
    std::string u;    // Navidrome user name
    std::string s;    // salt of the token scheme
    std::string t;    // token; Navidrome checks it
    std::string lib;  // library the caller wants to act on (honoured for `all` callers only)

    static constexpr auto jsonFields() {
        return std::tuple{json::field("u", &Creds::u), json::field("s", &Creds::s), json::field("t", &Creds::t),
                          json::field("lib", &Creds::lib)};
    }
};

// The caller of one request. Libraries point into the list loaded at start, which never changes.
struct Who {
    std::string user;               // empty for an anonymous caller
    const Library* lib = nullptr;   // the library this request acts on
    const Library* own = nullptr;   // the caller's own library
    bool all = false;               // sees and manages every library
    bool wishOnly = false;          // may wish but not import
    std::optional<Creds> creds;     // kept for calls to Navidrome on the caller's behalf
};

enum class Access { anyone = 0, signedIn = 1, importer = 2 };

// A handler's answer: any codec value, already written as compact JSON.
struct Answer {
    std::string body;
    Answer() : body("null") {}
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, Answer>)
    Answer(const T& value) : body(json::encode(value)) {}
};

// The marker a handler returns after answering by itself: nothing more is sent.
inline constexpr int kAnsweredAlready = -1;
[[nodiscard]] inline Error answeredAlready() { return Error{.status = kAnsweredAlready, .message = "answered already"}; }

struct Call {
    http::Response& w;  // the answer being written
    http::Request& r;   // the request
    Who who;
    const Library* l = nullptr;     // the library the request acts on: who.lib
    std::vector<std::string> path;  // the pattern's submatches; 0 is the whole path

    // First value of a query key, cut to 200 code points; empty when absent.
    [[nodiscard]] std::string q(std::string_view name) const;
    // q read as a decimal integer; 0 when it is not one.
    [[nodiscard]] std::int64_t number(std::string_view name) const;
};

using RouteHandler = Result<Answer> (*)(Call&);

// The request's (first) Accept-Encoding line mentions gzip.
[[nodiscard]] bool takesGzip(const http::Request& r);
// A gzip stream of the bytes.
[[nodiscard]] std::string zip(std::string_view bytes, int level);
// The entity tag of a body: SHA-1, URL-safe base64 cut to 22 characters, in double quotes.
[[nodiscard]] std::string entityTag(std::string_view body);

// The common writer of every answer; `gz` is the gzip form of `body`, when there is one.
void sendBody(http::Response& w, const http::Request& r, int status, std::string_view contentType,
              std::string_view body, std::string_view cacheControl, const std::string* gz,
              const std::string* tag = nullptr);
// A JSON answer (compressed above 1024 bytes for a client that takes gzip).
void sendJSON(http::Response& w, const http::Request& r, int status, std::string_view json);
template <class T>
void send(http::Response& w, const http::Request& r, int status, const T& value) {
    sendJSON(w, r, status, json::encode(value));
}
// {"error": message}, with the refusal's status, else 500 and a log line.
void sendError(http::Response& w, const http::Request& r, const Error& e);

// Decodes a JSON body of at most 100000 bytes into `target`; an empty body keeps its zero values.
template <class T>
[[nodiscard]] Result<> readBody(http::Request& r, T& target);

[[nodiscard]] Result<std::optional<std::string>> readBodyText(http::Request& r);  // nullopt: too large

template <class T>
Result<> readBody(http::Request& r, T& target) {
    auto text = TRY(readBodyText(r));
    if (!text) return fail(400, "That request could not be read");
    if (text->empty()) return {};
    if (!json::decode(*text, target)) return fail(400, "That request could not be read");
    return {};
}

}  // namespace groovance
