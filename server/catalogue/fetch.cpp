#include "server/catalogue/fetch.h"

#include <cstdint>
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "base/curl.h"
#include "base/workers.h"
#include "server/core/settings.h"

namespace groovance {

namespace {

using namespace std::chrono_literals;

constexpr long kTimeoutMs = 10'000;
constexpr long kMaxRedirects = 10;
constexpr std::size_t kPoolKeep = 8;
constexpr auto kCatalogueAge = 1h;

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
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

struct Sink {
    std::string body;
    bool cut = false;
};

size_t takeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t length = size * count;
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
    char* host = nullptr;
    if (auto rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0); rc != CURLUE_OK)
        return failure(std::string("invalid URL: ") + curl_url_strerror(rc));
    std::string out = host;
    curl_free(host);
    char* port = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
        out += ":";
        out += port;
        curl_free(port);
    }
    return out;
}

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
        upper = c == '-';
    }
    return out;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    [[nodiscard]] bool add(const std::string& line) {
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
    if (!has("Accept")) lines.emplace_back("Accept:");
    if (!has("Expect")) lines.emplace_back("Expect:");
    if (sendsBody && !has("Content-Type")) lines.emplace_back("Content-Type:");
    for (const auto& line : lines)
        if (!out.add(line)) return failure("out of memory");
    return {};
}

#define SET(option, value)                                                   \
    do {                                                                     \
        if (auto rc_ = curl_easy_setopt(h.curl, option, value); rc_ != CURLE_OK) \
            return {.status = 0, .error = Error{.message = curlCause(rc_, nullptr)}}; \
    } while (0)

// ---- catalogue state ----

struct DeezerError {
    std::string message;
    static constexpr auto jsonFields() { return std::tuple{json::field("message", &DeezerError::message)}; }
};

struct DeezerEnvelope {
    std::optional<DeezerError> error;
    static constexpr auto jsonFields() { return std::tuple{json::field("error", &DeezerEnvelope::error)}; }
};

struct TokenAnswer {
    std::string accessToken;
    std::int64_t expiresIn = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("access_token", &TokenAnswer::accessToken),
                          json::field("expires_in", &TokenAnswer::expiresIn)};
    }
};

// Process-wide; guarded by its own lock, the token lock.
struct TokenState {
    std::mutex lock;
    std::string token;  // empty: none
    std::chrono::steady_clock::time_point expiry;
};

TokenState& tokenState() {
    static TokenState t;
    return t;
}

std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

bool plainDecimal(std::string_view s) {
    std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
    if (digits.empty() || digits.size() > 18) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    // A JSON number cannot keep a leading zero ("007") or a negative zero.
    if (digits.size() > 1 && digits.front() == '0') return false;
    if (s.starts_with('-') && digits == "0") return false;
    return true;
}

std::string trimQuotes(std::string s) {
    std::size_t from = s.find_first_not_of('"');
    if (from == std::string::npos) return {};
    std::size_t to = s.find_last_not_of('"');
    return s.substr(from, to - from + 1);
}

}  // namespace

// ---- fetching ----

Fetched fetchBytes(std::string_view method, const std::string& url,
                   const std::map<std::string, std::string>& headers, std::string_view body,
                   std::string& into) {
    auto host = hostOf(url);
    if (!host) return {.status = 0, .error = host.error()};
    if (!isToken(method)) return {.status = 0, .error = Error{.message = "invalid method \"" + std::string(method) + "\""}};

    bool plainGet = method == "GET" && body.empty();
    bool head = method == "HEAD" && body.empty();
    bool sendsBody = !plainGet && !head;
    HeaderList list;
    if (auto built = buildHeaders(headers, sendsBody, list); !built) return {.status = 0, .error = built.error()};

    Handle h;
    if (!h.curl) return {.status = 0, .error = Error{.message = "could not reach " + *host + ": out of memory"}};
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    Sink sink;
    std::string methodText(method);

    SET(CURLOPT_ERRORBUFFER, errorBuffer);
    SET(CURLOPT_URL, url.c_str());
    SET(CURLOPT_NOSIGNAL, 1L);
    SET(CURLOPT_TIMEOUT_MS, kTimeoutMs);
    SET(CURLOPT_FOLLOWLOCATION, 1L);
    SET(CURLOPT_MAXREDIRS, kMaxRedirects);
    SET(CURLOPT_PROTOCOLS_STR, "http,https");
    SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    SET(CURLOPT_HTTPHEADER, list.list);
    SET(CURLOPT_WRITEFUNCTION, &takeBody);
    SET(CURLOPT_WRITEDATA, &sink);
    if (plainGet) {
        SET(CURLOPT_HTTPGET, 1L);
    } else if (head) {
        SET(CURLOPT_NOBODY, 1L);
    } else {
        SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        SET(CURLOPT_POSTFIELDS, body.data());
        // Plain POST keeps curl's redirect rules (POST becomes GET after 301, 302, 303).
        if (method != "POST") SET(CURLOPT_CUSTOMREQUEST, methodText.c_str());
    }

    CURLcode rc = perform(pool(), h.curl);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
        // Once the body has begun the service did answer: that is a read error, not unreachable.
        if (!sink.body.empty()) return {.status = 0, .error = Error{.message = curlCause(rc, errorBuffer)}};
        return {.status = 0, .error = Error{.message = "could not reach " + *host + ": " + curlCause(rc, errorBuffer)}};
    }
    long status = 0;
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300)
        return {.status = static_cast<int>(status), .error = Error{.message = *host + " " + std::to_string(status)}};
    into = std::move(sink.body);
    return {.status = static_cast<int>(status)};
}

#undef SET

// ---- the response cache and parallel fetches ----

memo<catalogueBody>& catalogueCache() {
    static memo<catalogueBody> cache(500);
    return cache;
}

Result<> atOnce(std::vector<Task> tasks) {
    // Shared with every task's thread, so a thread finishing its last step never touches freed state.
    struct Run {
        std::vector<Task> tasks;
        std::vector<Result<>> results;
        std::vector<std::exception_ptr> thrown;
        std::mutex lock;
        std::condition_variable finished;
        std::size_t left = 0;
    };
    auto run = std::make_shared<Run>();
    run->tasks = std::move(tasks);
    const std::size_t n = run->tasks.size();
    run->results.resize(n);
    run->thrown.resize(n);
    run->left = n;
    for (std::size_t i = 0; i < n; ++i) {
        const bool started = workers::run([run, i] {
            try {
                run->results[i] = run->tasks[i]();
            } catch (...) {
                run->thrown[i] = std::current_exception();
            }
            std::lock_guard hold(run->lock);
            if (--run->left == 0) run->finished.notify_all();
        });
        if (!started) {
            std::lock_guard hold(run->lock);
            run->results[i] = failure("out of threads");
            if (--run->left == 0) run->finished.notify_all();
        }
    }
    std::unique_lock hold(run->lock);
    run->finished.wait(hold, [&] { return run->left == 0; });
    for (auto& e : run->thrown)
        if (e) std::rethrow_exception(e);
    for (auto& r : run->results)
        if (!r) return r;
    return {};
}

// ---- the catalogues ----

Result<catalogueBody> deezerBody(std::string_view path) {
    std::string key(path);
    if (auto hit = catalogueCache().get(key, kCatalogueAge)) return *hit;
    std::string raw;
    TRY(fetchBytes("GET", settings().deezerAPI + key, {}, {}, raw).result());
    auto value = TRY(json::parse(raw));
    // Deezer reports many errors as a 200 answer with an error object.
    DeezerEnvelope envelope;
    if (json::fromValue(value, envelope) && envelope.error) {
        if (envelope.error->message.empty()) return failure("Deezer: error");
        return failure("Deezer: " + envelope.error->message);
    }
    auto body = std::make_shared<const std::string>(std::move(raw));
    catalogueCache().put(key, body);
    return body;
}

Result<catalogueBody> spotifyBody(std::string_view path) {
    const auto& s = settings();
    if (s.spotifyClientID.empty() || s.spotifyClientSecret.empty()) return failure("Spotify not configured");
    std::string key = "sp" + std::string(path);
    if (auto hit = catalogueCache().get(key, kCatalogueAge)) return *hit;
    auto token = TRY(spotifyToken());
    std::string raw;
    Fetched got = fetchBytes("GET", s.spotifyAPI + std::string(path), {{"Authorization", "Bearer " + token}}, {}, raw);
    if (got.status == 401) {
        auto& t = tokenState();
        std::lock_guard hold(t.lock);
        t.token.clear();
    }
    TRY(got.result());
    TRY(json::parse(raw));  // only JSON is kept
    auto body = std::make_shared<const std::string>(std::move(raw));
    catalogueCache().put(key, body);
    return body;
}

Result<std::string> spotifyToken() {
    auto& t = tokenState();
    std::lock_guard hold(t.lock);
    if (!t.token.empty() && std::chrono::steady_clock::now() < t.expiry) return t.token;
    const auto& s = settings();
    TokenAnswer answer;
    TRY(fetchJSON("POST", s.spotifyTokenURL,
                  {{"Content-Type", "application/x-www-form-urlencoded"},
                   {"Authorization", "Basic " + base64(s.spotifyClientID + ":" + s.spotifyClientSecret)}},
                  "grant_type=client_credentials", answer)
            .result());
    t.token = answer.accessToken;
    t.expiry = std::chrono::steady_clock::now() + std::chrono::seconds(answer.expiresIn - 120);
    return t.token;
}

// ---- the catalogue id ----

std::string_view CatID::bare() const {
    std::string_view v = text;
    if (v.starts_with("sp:")) v.remove_prefix(3);
    return v;
}

bool CatID::valid() const {
    auto all = [](std::string_view s, auto pred) {
        if (s.empty()) return false;
        for (unsigned char c : s)
            if (!pred(c)) return false;
        return true;
    };
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    auto alnum = [&](unsigned char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (isSpotify()) return all(bare(), alnum);
    return text.size() <= 18 && all(text, digit);
}

void toJSON(json::Value& out, const CatID& id) {
    if (plainDecimal(id.text)) out = std::stoll(id.text);  // 18 digits always fit 64 bits
    else out = id.text;
}

Result<> fromJSON(const json::Value& in, CatID& id) {
    if (in.is_null()) id.text.clear();
    else if (in.is_string()) id.text = trimQuotes(in.get<std::string>());
    else id.text = trimQuotes(json::dump(in));
    return {};
}

}  // namespace groovance
