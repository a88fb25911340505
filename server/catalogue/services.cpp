/*
 * Fetches raw JSON from Deezer and Spotify and keeps good bodies in one shared cache, so repeating
 * a path within the hour normally costs no request. Both fetchers go the same way: look in the
 * cache, fetch, parse to prove the body is JSON, then store it. Spotify requests also need a
 * bearer token, which is obtained on demand, held process-wide under its own lock and dropped on a
 * 401.
 */
#include "server/catalogue/services.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <tuple>

#include <openssl/evp.h>

#include "server/catalogue/fetch.h"
#include "server/core/settings.h"

namespace groovance {

namespace {

using namespace std::chrono_literals;

constexpr auto kCatalogueAge = 1h;

struct DeezerError {
    std::string message;
    static constexpr auto jsonFields() { return std::tuple{json::field("message", &DeezerError::message)}; }
};

// The optional tells an absent or null `error` from a present one. An `error` that is not an
// object fails to decode, and the body then counts as a good answer.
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
    // On the steady clock, so a change of the system time cannot stretch or cut the token's life.
    std::chrono::steady_clock::time_point expiry;
};

TokenState& tokenState() {
    static TokenState t;
    return t;
}

std::string base64(std::string_view in) {
    // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating
    // NUL, hence the + 1: 7 bytes need 4 * 3 + 1 = 13, cut to 12 below.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

}  // namespace

memo<catalogueBody>& catalogueCache() {
    static memo<catalogueBody> cache(500);
    return cache;
}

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
    // The cache and its callers share this one constant string, so a hit copies a pointer and not
    // the body.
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
    // Must come before the check of got.result(), which returns on the error. The failed request
    // itself is not repeated.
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
    // A grant of 3600 seconds is reused for 3480; one of 120 or less counts as expired at once, so
    // the next call asks again.
    t.expiry = std::chrono::steady_clock::now() + std::chrono::seconds(answer.expiresIn - 120);
    return t.token;
}

}  // namespace groovance
