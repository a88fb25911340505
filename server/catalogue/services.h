// The Deezer and Spotify clients: raw answers from the shared catalogue cache or the service, decoded
// into records, and Spotify's access token.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "server/catalogue/memo.h"

namespace groovance {

// The catalogue cache: raw answer bodies of Deezer (key: the path) and Spotify (key: "sp" + path),
// 500 entries, used for one hour. Shared so that one body can be decoded into any record type.
using catalogueBody = std::shared_ptr<const std::string>;
memo<catalogueBody>& catalogueCache();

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

}  // namespace groovance
