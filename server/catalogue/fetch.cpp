/*
 * Sends one HTTP or HTTPS request through libcurl and turns the outcome into a status, an error
 * and a body. fetchBytes first checks the URL, the method and the headers, so bad input is refused
 * before a handle exists. It then sets up a fresh easy handle, runs it over the shared connection
 * pool and judges curl's result before the HTTP status. The body gathers in a local sink and moves
 * to the caller only when the status is below 300.
 */
#include "server/catalogue/fetch.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <curl/curl.h>

#include "base/curl.h"

namespace groovance {

namespace {

constexpr long kTimeoutMs = 10'000;
constexpr long kMaxRedirects = 10;
constexpr std::size_t kPoolKeep = 8;

// ---- curl plumbing ----

// Never destroyed: a request still running while the process exits must find it intact.
Connections& pool() {
    static Connections& p = *new Connections(kPoolKeep, 5);  // 5: libcurl's own default per handle
    return p;
}

// One transfer's easy handle, never reused.
struct Handle {
    CURL* curl = nullptr;

    Handle() : curl(startEasy()) {}
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
    // A copy would clean up the same curl handle twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

struct Sink {
    std::string body;
    // Set when takeBody stops at kMaxBody, so that fetchBytes can tell this deliberate write error
    // from a real one.
    bool cut = false;
};

size_t takeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t length = size * count;
    // Never wraps below zero, because neither branch lets the body grow past kMaxBody. With
    // 33,554,000 bytes held, room is 432: a piece of 432 is taken whole, one of 1,000 is cut to
    // 432.
    size_t room = kMaxBody - sink->body.size();
    if (length <= room) {
        sink->body.append(data, length);
        return length;
    }
    // Taking less than offered stops the transfer: the rest is not wanted.
    sink->body.append(data, room);
    sink->cut = true;
    return room;
}

// The URL's host as written, with its port when the URL names one.
Result<std::string> hostOf(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return failure("out of memory");
    // The URL itself is not repeated: its query may carry credentials.
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return failure(std::string("invalid URL: ") + curl_url_strerror(rc));
    // libcurl allocates this string and the one for the port, so each is copied and then released
    // with curl_free.
    char* host = nullptr;
    if (auto rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0); rc != CURLUE_OK)
        return failure(std::string("invalid URL: ") + curl_url_strerror(rc));
    std::string out = host;
    curl_free(host);
    char* port = nullptr;
    // With flags 0 this fails when the URL names no port, and the host stands alone. A URL with
    // port 8080 gives the host followed by ":8080".
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
        out += ":";
        out += port;
        curl_free(port);
    }
    return out;
}

// The characters HTTP allows in a method or header name. Blanks, colons and line breaks are not
// among them, so a name cannot spill into the rest of its line.
bool tokenChar(unsigned char c) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!tokenChar(c)) return false;
    return true;
}

// Bytes are read unsigned, so UTF-8 from 0x80 up passes instead of counting as negative. CR and LF
// would end the header line and NUL would cut the C string, so they are refused; an empty value
// passes.
bool validValue(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// "content-type" -> "Content-Type": first letter and every letter after '-' upper case.
std::string canonical(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Decides the case of the next letter: "X-API-KEY" becomes "X-Api-Key".
        upper = c == '-';
    }
    return out;
}

// Owns the list handed to libcurl, which keeps only the pointer, so it must live until the
// transfer is over.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    [[nodiscard]] bool add(const std::string& line) {
        // A failed append returns null and leaves the old list intact, so list changes only on
        // success and the destructor still frees the earlier lines.
        auto* grown = curl_slist_append(list, line.c_str());
        if (!grown) return false;
        list = grown;
        return true;
    }
};

// Our headers, then off with curl's own defaults that the request should not carry.
Result<> buildHeaders(const std::map<std::string, std::string>& given, bool sendsBody, HeaderList& out) {
    std::vector<std::pair<std::string, std::string>> headers{{"User-Agent", "Groovance"}};
    for (const auto& [rawName, value] : given) {
        if (!isToken(rawName)) return failure("invalid header name \"" + rawName + "\"");
        std::string name = canonical(rawName);
        // The value is never shown: it may be a credential.
        if (!validValue(value)) return failure("invalid header value for " + name);
        // Names that differ only in case meet here, and the later one in map order wins: "accept"
        // sorts after "Accept" and replaces its value.
        bool replaced = false;
        for (auto& [have, v] : headers)
            if (have == name) v = value, replaced = true;
        if (!replaced) headers.emplace_back(std::move(name), value);
    }
    auto has = [&](std::string_view name) {
        for (const auto& [have, v] : headers)
            if (have == name) return true;
        return false;
    };
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers)
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends it empty
    // A name with a colon and nothing after it makes libcurl leave out the header it would add
    // itself. A header the caller gave, even an empty one, is kept.
    if (!has("Accept")) lines.emplace_back("Accept:");
    if (!has("Expect")) lines.emplace_back("Expect:");
    if (sendsBody && !has("Content-Type")) lines.emplace_back("Content-Type:");
    for (const auto& line : lines)
        if (!out.add(line)) return failure("out of memory");
    return {};
}

// Returns from the enclosing function on failure and expects the handle there to be called h. The
// do-while makes it a single statement, so it can follow an if without braces.
#define SET(option, value)                                                   \
    do {                                                                     \
        if (auto rc_ = curl_easy_setopt(h.curl, option, value); rc_ != CURLE_OK) \
            return {.status = 0, .error = Error{.message = curlCause(rc_, nullptr)}}; \
    } while (0)

}  // namespace

Fetched fetchBytes(std::string_view method, const std::string& url,
                   const std::map<std::string, std::string>& headers, std::string_view body,
                   std::string& into) {
    auto host = hostOf(url);
    if (!host) return {.status = 0, .error = host.error()};
    if (!isToken(method)) return {.status = 0, .error = Error{.message = "invalid method \"" + std::string(method) + "\""}};

    // A GET or HEAD that carries a body counts as neither plain form and takes the custom method
    // branch below; a POST takes the body branch even when its body is empty.
    bool plainGet = method == "GET" && body.empty();
    bool head = method == "HEAD" && body.empty();
    bool sendsBody = !plainGet && !head;
    // Declared before the handle, so it is freed after the handle is cleaned up.
    HeaderList list;
    if (auto built = buildHeaders(headers, sendsBody, list); !built) return {.status = 0, .error = built.error()};

    Handle h;
    if (!h.curl) return {.status = 0, .error = Error{.message = "could not reach " + *host + ": out of memory"}};
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    Sink sink;
    std::string methodText(method);

    SET(CURLOPT_ERRORBUFFER, errorBuffer);
    SET(CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which would be process-wide and unfit for
    // several threads.
    SET(CURLOPT_NOSIGNAL, 1L);
    SET(CURLOPT_TIMEOUT_MS, kTimeoutMs);
    SET(CURLOPT_FOLLOWLOCATION, 1L);
    SET(CURLOPT_MAXREDIRS, kMaxRedirects);
    SET(CURLOPT_PROTOCOLS_STR, "http,https");
    // Without this limit on redirects, an answer could lead the request on to another scheme that
    // libcurl speaks.
    SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    SET(CURLOPT_HTTPHEADER, list.list);
    SET(CURLOPT_WRITEFUNCTION, &takeBody);
    SET(CURLOPT_WRITEDATA, &sink);
    if (plainGet) {
        SET(CURLOPT_HTTPGET, 1L);
    } else if (head) {
        // Also tells libcurl not to wait for a body, which a HEAD sent as a custom method would
        // do.
        SET(CURLOPT_NOBODY, 1L);
    } else {
        // The explicit size is needed because a string_view has no terminator and may hold NUL
        // bytes. libcurl does not copy the data, so the caller's body must stay alive until
        // perform returns.
        SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        SET(CURLOPT_POSTFIELDS, body.data());
        // Plain POST keeps curl's redirect rules (POST becomes GET after 301, 302, 303).
        if (method != "POST") SET(CURLOPT_CUSTOMREQUEST, methodText.c_str());
    }

    CURLcode rc = perform(pool(), h.curl);
    // A write error with cut set is takeBody's own stop at the limit; the shortened body then goes
    // on to the status check like a complete one.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
        // Once the body has begun the service did answer: that is a read error, not unreachable.
        if (!sink.body.empty()) return {.status = 0, .error = Error{.message = curlCause(rc, errorBuffer)}};
        return {.status = 0, .error = Error{.message = "could not reach " + *host + ": " + curlCause(rc, errorBuffer)}};
    }
    long status = 0;
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
    // Redirects have been followed by now, so a 3xx seen here is one that led nowhere, such as
    // 304. The body of such an answer is dropped.
    if (status >= 300)
        return {.status = static_cast<int>(status), .error = Error{.message = *host + " " + std::to_string(status)}};
    into = std::move(sink.body);
    return {.status = static_cast<int>(status)};
}

#undef SET

}  // namespace groovance
