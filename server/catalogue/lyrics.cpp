#include "server/catalogue/lyrics.h"

#include <charconv>
#include <cmath>
#include <map>
#include <vector>

#include <re2/re2.h>

#include "base/log.h"
#include "base/text.h"
#include "server/catalogue/fetch.h"
#include "server/catalogue/parallel.h"
#include "server/core/settings.h"

namespace groovance::lyrics {

namespace {

constexpr auto kLyricsAge = std::chrono::hours(1000);
constexpr double kDurationSlack = 5;

// One LRCLIB search result; the service's keys (trackName, ...) match these without regard to case.
struct hit {
    std::string TrackName;
    std::string ArtistName;
    double Duration = 0;  // seconds, may have a fraction
    std::string PlainLyrics;
    std::string SyncedLyrics;  // lines that begin with a time tag in square brackets

    static constexpr auto jsonFields() {
        return std::tuple{json::field("TrackName", &hit::TrackName), json::field("ArtistName", &hit::ArtistName),
                          json::field("Duration", &hit::Duration), json::field("PlainLyrics", &hit::PlainLyrics),
                          json::field("SyncedLyrics", &hit::SyncedLyrics)};
    }
};

struct geniusArtist {
    std::string name;
    static constexpr auto jsonFields() { return std::tuple{json::field("name", &geniusArtist::name)}; }
};
struct geniusSong {
    std::string title;
    std::string url;
    geniusArtist primary_artist;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("title", &geniusSong::title), json::field("url", &geniusSong::url),
                          json::field("primary_artist", &geniusSong::primary_artist)};
    }
};
struct geniusHit {
    geniusSong result;
    static constexpr auto jsonFields() { return std::tuple{json::field("result", &geniusHit::result)}; }
};
struct geniusHits {
    std::vector<geniusHit> hits;
    static constexpr auto jsonFields() { return std::tuple{json::field("hits", &geniusHits::hits)}; }
};
struct geniusAnswer {
    geniusHits response;
    static constexpr auto jsonFields() { return std::tuple{json::field("response", &geniusAnswer::response)}; }
};

// "feat" and "ft" only as whole words, so that an artist such as Feathers keeps its name.
const RE2& creditSeparator() {
    static const RE2 re(R"((?i)[\s\v\p{Z}\x{feff}]*(?:,|;|•|\bfeat\b\.?|\bft\b\.?)[\s\v\p{Z}\x{feff}]*)");
    return re;
}
const RE2& featuring() {
    static const RE2 re(R"((?i)[\s\v\p{Z}\x{feff}]*[(\[](feat|ft|with)\b.*?[)\]])");
    return re;
}
// Every tag at a line's start (a line sung twice carries two) and one blank after each. A tag never
// spans lines and the blank is never the line break, so an empty timed line stays an empty line.
const RE2& timeTags() {
    static const RE2 re(R"((?m)^(?:\[[^\]\n]*\][ \t]?)+)");
    return re;
}

// A query as HTML forms write it: keys in sorted order, unreserved bytes kept, blanks as "+",
// every other byte as %XX.
std::string formEncode(const std::map<std::string, std::string>& values) {
    std::string out;
    for (const auto& [k, v] : values) {  // std::map: sorted
        if (!out.empty()) out += '&';
        out += text::formPart(k);
        out += '=';
        out += text::formPart(v);
    }
    return out;
}

// The main artist of a credit: what comes before the first comma, semicolon, bullet, feat. or ft.
std::string firstArtist(std::string_view artist) {
    const std::string s = text::valid(artist);
    re2::StringPiece match;
    if (!creditSeparator().Match(s, 0, s.size(), RE2::UNANCHORED, &match, 1)) return s;
    return s.substr(0, static_cast<std::size_t>(match.data() - s.data()));
}

// `song` and `artist` are already plain keys.
bool fits(const hit& h, const std::string& song, const std::string& artist, double duration) {
    if (text::plain(h.TrackName) != song) return false;
    if (text::plain(h.ArtistName).find(artist) == std::string::npos) return false;
    if (duration != 0 && std::fabs(h.Duration - duration) > kDurationSlack) return false;
    return !h.PlainLyrics.empty() || !h.SyncedLyrics.empty();
}

// A 404 means the service knows nothing: an empty answer, not a failure.
template <class T>
Result<> fetchOrNothing(const std::string& url, const std::map<std::string, std::string>& headers, T& into) {
    Fetched got = fetchJSON("GET", url, headers, "", into);
    if (got.status == 404) {
        into = T{};
        return {};
    }
    return got.result();
}

Result<> askLRCLIB(const std::string& first, const std::string& song, double duration, Lyrics& answer) {
    std::vector<hit> hits;
    TRY(fetchOrNothing(settings().lrclibAPI + "/api/search?" + formEncode({{"artist_name", first}, {"track_name", song}}),
                       {}, hits));
    const std::string wantSong = text::plain(song), wantArtist = text::plain(first);
    const hit* chosen = nullptr;
    for (const auto& h : hits) {
        if (!fits(h, wantSong, wantArtist, duration)) continue;
        // Synced lyrics win over an earlier plain-only hit; otherwise the first fitting hit stays.
        if (!chosen || (chosen->SyncedLyrics.empty() && !h.SyncedLyrics.empty())) chosen = &h;
    }
    if (!chosen) return {};
    if (!chosen->PlainLyrics.empty()) {
        answer.text = chosen->PlainLyrics;
    } else {
        std::string plain = text::valid(chosen->SyncedLyrics);
        RE2::GlobalReplace(&plain, timeTags(), "");
        answer.text = std::move(plain);
    }
    answer.source = "LRCLIB";
    return {};
}

Result<> askGenius(const std::string& first, const std::string& song, Lyrics& answer) {
    const auto& s = settings();
    if (s.geniusToken.empty()) return {};
    geniusAnswer found;
    TRY(fetchOrNothing(s.geniusAPI + "/search?" + formEncode({{"q", first + " " + song}}),
                       {{"Authorization", "Bearer " + s.geniusToken}}, found));
    const std::string wantArtist = text::plain(first), wantTitle = text::coreTitle(song);
    const std::string page = s.geniusWeb + "/";
    for (const auto& h : found.response.hits) {
        if (text::plain(h.result.primary_artist.name).find(wantArtist) == std::string::npos) continue;
        if (text::coreTitle(h.result.title) != wantTitle) continue;
        // Only a page on the Genius website itself is linked; later hits are not tried.
        if (h.result.url.starts_with(page)) answer.genius = h.result.url;
        break;
    }
    return {};
}

// Duration as a decimal number; anything unreadable, infinite or not a number is 0, unknown.
double readDuration(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return 0;
    return d;
}

}  // namespace

memo<Lyrics>& lyricsCache() {
    static memo<Lyrics> cache(300);
    return cache;
}

Lyrics lyrics(std::string_view artist, std::string_view title, std::string_view album, double duration) {
    std::string key = std::string(artist) + "\n" + std::string(title) + "\n" + std::string(album);
    if (auto cached = lyricsCache().get(key, kLyricsAge)) return *cached;

    const std::string first = firstArtist(artist);
    const std::string song = text::replaceFirst(featuring(), title, "");

    // Each lookup fills its own fields and keeps its own error.
    Lyrics answer;
    Result<> fromLRCLIB, fromGenius;
    (void)atOnce({[&]() -> Result<> {  // the tasks keep their errors and never fail
                      fromLRCLIB = askLRCLIB(first, song, duration, answer);
                      return {};
                  },
                  [&]() -> Result<> {
                      fromGenius = askGenius(first, song, answer);
                      return {};
                  }});
    for (const Result<>* r : {&fromLRCLIB, &fromGenius}) {
        if (*r) continue;
        answer.down = true;
        logf("lyrics {}", r->error().message);
    }
    // An incomplete answer is asked again next time.
    if (!answer.down) lyricsCache().put(key, answer);
    return answer;
}

Result<Answer> lyricsRoute(Call& c) {
    return lyrics(c.q("artist"), c.q("title"), c.q("album"), readDuration(c.q("duration")));
}

}  // namespace groovance::lyrics
