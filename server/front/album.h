// The album page: the album with what the library holds of it, the quick library check, and where
// Navidrome's songs and albums lie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/catalogue/catalogue.h"
#include "server/core/call.h"
#include "server/imports/jobs.h"

namespace groovance::album {

struct listedTrack {
    std::int64_t n = 0;
    std::string title;
    std::string artist;
    std::int64_t duration = 0;
    bool explicit_ = false;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("n", &listedTrack::n), json::field("title", &listedTrack::title),
                          json::field("artist", &listedTrack::artist), json::field("duration", &listedTrack::duration),
                          json::field("explicit", &listedTrack::explicit_)};
    }
};

struct Page : catalogue::SlimIn {
    std::optional<std::string> label;
    std::optional<std::int64_t> duration;
    bool downloadable = false;
    CatID artistId;
    std::string artistPicture;
    std::optional<std::vector<std::string>> trackState;
    std::int64_t haveCount = 0;
    bool wished = false;
    bool bought = false;
    std::vector<std::string> genres;
    std::vector<listedTrack> trackList;
    std::optional<jobs::Job> job;

    static constexpr auto jsonFields() {
        return std::tuple_cat(
            catalogue::SlimIn::jsonFields(),
            std::tuple{json::field("label", &Page::label), json::field("duration", &Page::duration, json::omitEmpty),
                       json::field("downloadable", &Page::downloadable),
                       json::field("artistId", &Page::artistId, json::omitEmpty),
                       json::field("artistPicture", &Page::artistPicture), json::field("trackState", &Page::trackState),
                       json::field("haveCount", &Page::haveCount), json::field("wished", &Page::wished),
                       json::field("bought", &Page::bought), json::field("genres", &Page::genres),
                       json::field("trackList", &Page::trackList), json::field("job", &Page::job)});
    }
};

// The quick check's answer; the empty one has only missing = 0.
struct Check {
    CatID albumId;
    std::int64_t missing = 0;
    std::int64_t total = 0;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("albumId", &Check::albumId, json::omitEmpty),
                          json::field("missing", &Check::missing), json::field("total", &Check::total, json::omitEmpty)};
    }
};

// The album, what the library holds of it, its wish and its latest import job in this library.
[[nodiscard]] Result<Page> albumPage(const CatID& id, const Library& library);

// Finds the album on Deezer (the fewest tracks of at least `songs`) and counts what the library
// lacks; a failed search or no folder gives the empty answer.
[[nodiscard]] Result<Check> libCheck(std::string_view artist, std::string_view albumTitle, std::int64_t songs,
                                     const Library& library);

// The absolute path of a song's file ("song") or the folder holding an album's files ("album"),
// if the caller may see it: 404 "That is not in your library" otherwise.
[[nodiscard]] Result<std::string> whereIs(std::string_view kind, std::string_view id, const Who& caller);

// GET /api/album/<id>, GET /api/libcheck, GET /api/where.
[[nodiscard]] Result<Answer> albumRoute(Call& c);
[[nodiscard]] Result<Answer> libcheckRoute(Call& c);
[[nodiscard]] Result<Answer> whereRoute(Call& c);

}  // namespace groovance::album
