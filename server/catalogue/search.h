// Catalogue search and artist pages: Deezer first, Spotify for what Deezer lacks, every album
// marked with whether the caller's library holds it.
#pragma once

#include <string_view>
#include <tuple>
#include <vector>

#include "server/catalogue/catalogue.h"
#include "server/core/call.h"

namespace groovance::search {

using catalogue::foundArtist;
using catalogue::SlimIn;
using catalogue::topTrack;

// The answer of a search. The arrays are always arrays, never null.
struct found {
    std::vector<foundArtist> artists;
    std::vector<SlimIn> albums;
    std::vector<topTrack> tracks;
    std::string source;  // "spotify" when the results come from Spotify

    static constexpr auto jsonFields() {
        return std::tuple{json::field("artists", &found::artists), json::field("albums", &found::albums),
                          json::field("tracks", &found::tracks),
                          json::field("source", &found::source, json::omitEmpty)};
    }
};

// An artist with their albums and best-known songs.
struct artistPage : foundArtist {
    std::vector<SlimIn> albums;
    std::vector<topTrack> top;

    static constexpr auto jsonFields() {
        return std::tuple_cat(foundArtist::jsonFields(),
                              std::tuple{json::field("albums", &artistPage::albums), json::field("top", &artistPage::top)});
    }
};

// Searches the catalogues for the text (the caller cuts it to 100 characters).
[[nodiscard]] Result<found> search(std::string_view text, const Library& library);

// The artist's page; the id has the route's form (sp:... or digits).
[[nodiscard]] Result<artistPage> getArtist(std::string_view id, const Library& library);

// GET /api/search?q=
[[nodiscard]] Result<Answer> searchRoute(Call& c);
// GET /api/artist/<id>
[[nodiscard]] Result<Answer> artistRoute(Call& c);

}  // namespace groovance::search
