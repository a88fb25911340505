// The catalogue id of an album or artist: Deezer's number or "sp:" and a Spotify id.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace groovance {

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
