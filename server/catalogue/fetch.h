// Outside-service fetching: the one JSON fetcher, the bounded response cache, parallel fetches,
// the Deezer and Spotify clients and the catalogue id (namespace groovance: shared by every component).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/curl.h"
#include "base/error.h"
#include "base/json.h"

namespace groovance {

// ---- fetching ----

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

// ---- the response cache ----

using memoClock = std::chrono::steady_clock;

template <class V>
struct memoItem {
    memoClock::time_point at;
    V v;
};

// A bounded in-memory cache. The lifetime is not stored: each lookup says how old an entry it
// accepts. Thread-safe; its lock is held only for the map operation.
template <class V>
class memo {
public:
    explicit memo(std::size_t limit) : limit(limit) {}

    // The clock of store times and ages. Replace it only before the cache is shared (tests do).
    memoClock::time_point (*now)() = &memoClock::now;

    // The value under `key` when less than `maxAge` has passed since it was stored. A stale entry
    // is not returned but stays until replaced or evicted.
    [[nodiscard]] std::optional<V> get(const std::string& key, memoClock::duration maxAge) {
        std::lock_guard hold(lock);
        auto it = items.find(key);
        if (it == items.end() || now() - it->second.at >= maxAge) return std::nullopt;
        return it->second.v;
    }

    // Stores `v` under `key` now, replacing any entry. Over the limit, exactly one entry goes:
    // the one stored longest ago.
    void put(const std::string& key, V v) {
        std::lock_guard hold(lock);
        auto [stored, fresh] = items.insert_or_assign(key, memoItem<V>{now(), std::move(v)});
        (void)fresh;
        if (items.size() <= limit) return;
        auto oldest = stored;
        for (auto it = items.begin(); it != items.end(); ++it)
            if (it->second.at < oldest->second.at) oldest = it;
        items.erase(oldest);
    }

    [[nodiscard]] std::size_t size() {
        std::lock_guard hold(lock);
        return items.size();
    }

    void clear() {
        std::lock_guard hold(lock);
        items.clear();
    }

private:
    std::mutex lock;
    std::unordered_map<std::string, memoItem<V>> items;
    std::size_t limit;
};

// The catalogue cache: raw answer bodies of Deezer (key: the path) and Spotify (key: "sp" + path),
// 500 entries, used for one hour. Shared so that one body can be decoded into any record type.
using catalogueBody = std::shared_ptr<const std::string>;
memo<catalogueBody>& catalogueCache();

// ---- parallel fetches ----

using Task = std::function<Result<>()>;

// Runs every task on its own thread and waits for all of them; returns the error of the first
// task in list order that failed. A task that throws has its exception rethrown here after all
// have finished. Tasks must not share destinations.
[[nodiscard]] Result<> atOnce(std::vector<Task> tasks);

// A task that calls fetch(path) and stores the record in `dest` (the zero record on failure),
// returning fetch's error. `dest` must outlive the task.
template <class T, class F>
[[nodiscard]] Task into(T& dest, F fetch, std::string path) {
    return [&dest, fetch = std::move(fetch), path = std::move(path)]() -> Result<> {
        auto got = fetch(path);
        if (!got) {
            dest = T{};
            return std::unexpected(std::move(got.error()));
        }
        dest = std::move(*got);
        return {};
    };
}

// ---- the catalogues ----

// Deezer's raw answer to `path` (appended to the Deezer origin), from the catalogue cache when
// fresh. Deezer's error envelope (status 200) gives "Deezer: <message>" or "Deezer: error";
// a body that is not JSON gives the decoder's error. Only good answers are stored.
[[nodiscard]] Result<catalogueBody> deezerBody(std::string_view path);

// Spotify's raw answer to `path` (appended to the Web API base, which ends in "/v1"), from the
// catalogue cache when fresh. "Spotify not configured" unless both credentials are set.
// A 401 forgets the stored token, so the next request asks for a new one.
[[nodiscard]] Result<catalogueBody> spotifyBody(std::string_view path);

// Deezer's answer to `path` decoded as T.
template <class T>
[[nodiscard]] Result<T> deezer(std::string_view path) {
    auto body = TRY(deezerBody(path));
    T out{};
    TRY(json::decode(*body, out));
    return out;
}

// Spotify's answer to `path` decoded as T.
template <class T>
[[nodiscard]] Result<T> spotify(std::string_view path) {
    auto body = TRY(spotifyBody(path));
    T out{};
    TRY(json::decode(*body, out));
    return out;
}

// A Spotify access token (client credentials), reused until two minutes before it expires.
// Holds the token lock for the whole call, so concurrent callers share one token request.
// On error the stored token is left as it was.
[[nodiscard]] Result<std::string> spotifyToken();

// ---- the catalogue id ----

// A catalogue id: 1 to 18 digits for Deezer, "sp:" and an id for Spotify. In JSON a number when
// it is a plain decimal integer of up to 18 digits, else a string.
struct CatID {
    std::string text;

    // Starts with "sp:": the id goes to Spotify; anything else goes to Deezer.
    [[nodiscard]] bool isSpotify() const { return text.starts_with("sp:"); }
    // The id without "sp:".
    [[nodiscard]] std::string_view bare() const;
    // Matches ^(\d{1,18}|sp:[A-Za-z0-9]+)$, the form of a valid album or artist id.
    [[nodiscard]] bool valid() const;

    friend bool operator==(const CatID&, const CatID&) = default;
    friend auto operator<=>(const CatID&, const CatID&) = default;
};

// Writes a bare number when the text matches ^-?\d{1,18}$ and is that number's own decimal form;
// digits with a leading zero ("007", "-0") cannot be a JSON number and are written as a string.
void toJSON(json::Value& out, const CatID& id);
// Takes a number or a string (or any token) as text, trimming leading and trailing '"'; null
// gives the empty id. Never fails.
[[nodiscard]] Result<> fromJSON(const json::Value& in, CatID& id);
[[nodiscard]] inline bool jsonEmpty(const CatID& id) { return id.text.empty(); }

}  // namespace groovance
