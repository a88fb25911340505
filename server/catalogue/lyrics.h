// Lyrics of a song: the text from LRCLIB and the Genius page address, asked in parallel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "server/catalogue/memo.h"
#include "server/core/call.h"

namespace groovance::lyrics {

struct Lyrics {
    std::optional<std::string> text;    // without time tags; null when LRCLIB had none
    std::optional<std::string> source;  // "LRCLIB" when text is set
    std::optional<std::string> genius;  // the Genius song page
    bool down = false;                  // a service failed: the answer may be incomplete

    static constexpr auto jsonFields() {
        return std::tuple{json::field("text", &Lyrics::text), json::field("source", &Lyrics::source),
                          json::field("genius", &Lyrics::genius), json::field("down", &Lyrics::down)};
    }
};

// 300 answers, used for 1000 hours; key: artist, title, album joined by line feeds.
memo<Lyrics>& lyricsCache();

// `duration` in seconds; 0 means unknown. Never fails: a failing service sets `down`.
[[nodiscard]] Lyrics lyrics(std::string_view artist, std::string_view title, std::string_view album,
                            double duration);

// GET /api/lyrics?artist=&title=&album=&duration=
[[nodiscard]] Result<Answer> lyricsRoute(Call& c);

}  // namespace groovance::lyrics
