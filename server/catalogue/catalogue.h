// Catalogue records: Deezer's and Spotify's shapes as far as we read them, the Deezer-shaped Album
// everything else works with, getAlbum, and our own short records for the web interface and imports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "server/catalogue/catid.h"

namespace groovance::libraries {
struct Library;
}

namespace groovance::catalogue {

using libraries::Library;

// A Deezer list record: an object whose "data" holds the array.
template <class T>
struct List {
    std::vector<T> data;
    static constexpr auto jsonFields() { return std::tuple{json::field("data", &List::data)}; }
};

// ---- Deezer (read only) ----

struct Artist {
    CatID id;
    std::string name;
    std::string picture_small;
    std::string picture_medium;
    std::string picture_big;
    std::string picture_xl;
    std::optional<std::int64_t> nb_fan;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &Artist::id),
                          json::field("name", &Artist::name),
                          json::field("picture_small", &Artist::picture_small),
                          json::field("picture_medium", &Artist::picture_medium),
                          json::field("picture_big", &Artist::picture_big),
                          json::field("picture_xl", &Artist::picture_xl),
                          json::field("nb_fan", &Artist::nb_fan)};
    }
};

// The album reference inside a track.
struct AlbumID {
    CatID id;
    std::string title;
    std::string cover_medium;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &AlbumID::id), json::field("title", &AlbumID::title),
                          json::field("cover_medium", &AlbumID::cover_medium)};
    }
};

struct Track {
    CatID id;
    std::string title;
    std::string isrc;
    std::int64_t duration = 0;  // seconds
    bool explicit_lyrics = false;
    Artist artist;
    AlbumID album;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &Track::id),
                          json::field("title", &Track::title),
                          json::field("isrc", &Track::isrc),
                          json::field("duration", &Track::duration),
                          json::field("explicit_lyrics", &Track::explicit_lyrics),
                          json::field("artist", &Track::artist),
                          json::field("album", &Track::album)};
    }
};

struct Genre {
    std::string name;
    static constexpr auto jsonFields() { return std::tuple{json::field("name", &Genre::name)}; }
};

struct Album {
    CatID id;
    std::string title;
    Artist artist;
    std::string cover_xl;
    std::string cover_big;
    std::string cover_medium;  // the small one used in lists
    std::string release_date;  // a full date or a shorter form
    std::string record_type;   // "album", "ep", "single" or "compile"
    std::optional<std::int64_t> nb_tracks;
    std::string label;
    std::string upc;
    std::optional<std::int64_t> duration;  // total seconds
    List<Genre> genres;
    List<Track> tracks;  // album order

    // The first four characters (not bytes) of release_date, or all of it when shorter.
    [[nodiscard]] std::string year() const;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &Album::id),
                          json::field("title", &Album::title),
                          json::field("artist", &Album::artist),
                          json::field("cover_xl", &Album::cover_xl),
                          json::field("cover_big", &Album::cover_big),
                          json::field("cover_medium", &Album::cover_medium),
                          json::field("release_date", &Album::release_date),
                          json::field("record_type", &Album::record_type),
                          json::field("nb_tracks", &Album::nb_tracks),
                          json::field("label", &Album::label),
                          json::field("upc", &Album::upc),
                          json::field("duration", &Album::duration),
                          json::field("genres", &Album::genres),
                          json::field("tracks", &Album::tracks)};
    }
};

// ---- Spotify (read only) ----

struct spImage {
    std::string url;
    static constexpr auto jsonFields() { return std::tuple{json::field("url", &spImage::url)}; }
};
// Spotify lists images largest first.
using spImages = std::vector<spImage>;
// The first URL, or "".
[[nodiscard]] std::string big(const spImages& images);
// The second URL when there are two or more, else the first, else "".
[[nodiscard]] std::string small(const spImages& images);

struct spArtist {
    std::string id;
    std::string name;
    spImages images;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &spArtist::id), json::field("name", &spArtist::name),
                          json::field("images", &spArtist::images)};
    }
};

struct spISRC {
    std::string isrc;
    static constexpr auto jsonFields() { return std::tuple{json::field("isrc", &spISRC::isrc)}; }
};
struct spUPC {
    std::string upc;
    static constexpr auto jsonFields() { return std::tuple{json::field("upc", &spUPC::upc)}; }
};

struct spTrack;

// One page of an album's tracks; `next` is the full address of the next page, "" on the last.
struct spTracks {
    std::vector<spTrack> items;
    std::string next;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("items", &spTracks::items), json::field("next", &spTracks::next)};
    }
};

struct spAlbum {
    std::string id;
    std::string name;
    std::vector<spArtist> artists;
    spImages images;
    std::string release_date;
    std::string album_type;  // "album", "single" or "compilation"
    std::int64_t total_tracks = 0;
    std::string label;
    std::vector<std::string> genres;
    spUPC external_ids;
    spTracks tracks;  // the first page

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &spAlbum::id),
                          json::field("name", &spAlbum::name),
                          json::field("artists", &spAlbum::artists),
                          json::field("images", &spAlbum::images),
                          json::field("release_date", &spAlbum::release_date),
                          json::field("album_type", &spAlbum::album_type),
                          json::field("total_tracks", &spAlbum::total_tracks),
                          json::field("label", &spAlbum::label),
                          json::field("genres", &spAlbum::genres),
                          json::field("external_ids", &spAlbum::external_ids),
                          json::field("tracks", &spAlbum::tracks)};
    }
};

struct spTrack {
    std::string id;
    std::string name;
    std::int64_t duration_ms = 0;
    bool explicit_ = false;
    std::vector<spArtist> artists;
    spAlbum album;  // in search answers
    spISRC external_ids;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &spTrack::id),
                          json::field("name", &spTrack::name),
                          json::field("duration_ms", &spTrack::duration_ms),
                          json::field("explicit", &spTrack::explicit_),
                          json::field("artists", &spTrack::artists),
                          json::field("album", &spTrack::album),
                          json::field("external_ids", &spTrack::external_ids)};
    }
};

// ---- our own records ----

// One album in a list.
struct Slim {
    CatID id;
    std::string title;
    std::string artist;
    std::string cover;       // large
    std::string coverSmall;
    std::string year;        // four characters or fewer
    std::string type;        // "album", "ep", "single" or "compile"
    std::optional<std::int64_t> tracks;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &Slim::id),
                          json::field("title", &Slim::title),
                          json::field("artist", &Slim::artist),
                          json::field("cover", &Slim::cover, json::omitEmpty),
                          json::field("coverSmall", &Slim::coverSmall, json::omitEmpty),
                          json::field("year", &Slim::year),
                          json::field("type", &Slim::type, json::omitEmpty),
                          json::field("tracks", &Slim::tracks, json::omitEmpty)};
    }
};

// A Slim and whether the album is in the caller's library.
struct SlimIn : Slim {
    bool inLibrary = false;

    static constexpr auto jsonFields() {
        return std::tuple_cat(Slim::jsonFields(), std::tuple{json::field("inLibrary", &SlimIn::inLibrary)});
    }
};

struct topAlbum {
    CatID id;
    std::string title;
    std::string cover;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &topAlbum::id), json::field("title", &topAlbum::title),
                          json::field("cover", &topAlbum::cover, json::omitEmpty)};
    }
};

struct topTrack {
    CatID id;
    std::string title;
    std::string artist;
    std::int64_t duration = 0;  // seconds
    topAlbum album;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &topTrack::id), json::field("title", &topTrack::title),
                          json::field("artist", &topTrack::artist, json::omitEmpty),
                          json::field("duration", &topTrack::duration), json::field("album", &topTrack::album)};
    }
};

struct foundArtist {
    CatID id;
    std::string name;
    std::string picture;
    std::optional<std::int64_t> fans;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &foundArtist::id), json::field("name", &foundArtist::name),
                          json::field("picture", &foundArtist::picture, json::omitEmpty),
                          json::field("fans", &foundArtist::fans, json::omitEmpty)};
    }
};

// One track of the album metadata handed to the import side.
struct MetaTrack {
    std::int64_t n = 0;  // position from 1
    std::string title;
    std::string artist;
    std::optional<std::string> isrc;
    std::optional<std::int64_t> duration;  // seconds

    static constexpr auto jsonFields() {
        return std::tuple{json::field("n", &MetaTrack::n), json::field("title", &MetaTrack::title),
                          json::field("artist", &MetaTrack::artist), json::field("isrc", &MetaTrack::isrc),
                          json::field("duration", &MetaTrack::duration)};
    }
};

// Album metadata handed to the import side.
struct Meta {
    std::string album;
    std::string albumartist;
    std::optional<std::int64_t> year;
    std::optional<std::string> date;
    std::optional<std::string> genre;
    std::optional<std::string> label;
    std::optional<std::string> cover;  // URL
    std::string type;
    std::optional<std::string> upc;
    std::vector<MetaTrack> tracks;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("album", &Meta::album),
                          json::field("albumartist", &Meta::albumartist),
                          json::field("year", &Meta::year),
                          json::field("date", &Meta::date),
                          json::field("genre", &Meta::genre),
                          json::field("label", &Meta::label),
                          json::field("cover", &Meta::cover),
                          json::field("type", &Meta::type, json::omitEmpty),
                          json::field("upc", &Meta::upc),
                          json::field("tracks", &Meta::tracks, json::omitEmpty)};
    }
};

// ---- operations ----

// One album by id. 404 "No such album" for an id that is not valid, before any fetch; otherwise the
// catalogue's errors. A Spotify album follows every track page and fetches the full tracks in
// batches of 50; any page or batch error fails the whole call, and so does a page address met
// twice ("Spotify: track pages repeat").
[[nodiscard]] Result<Album> getAlbum(const CatID& id);

// The Deezer-shaped album of a Spotify album and its full tracks (none for a list entry).
[[nodiscard]] Album album(const spAlbum& a, const std::vector<spTrack>* tracks);

// (ms + 500) / 1000: whole seconds, rounded half up.
[[nodiscard]] constexpr std::int64_t seconds(std::int64_t ms) { return (ms + 500) / 1000; }

// `artist` is the fallback for an album without an artist name.
[[nodiscard]] Slim slim(const Album& a, std::string_view artist);
[[nodiscard]] SlimIn slimIn(const Album& a, std::string_view artist, const Library& library);

// The metadata the import side tags an album with.
[[nodiscard]] Meta metaOf(const Album& a);

}  // namespace groovance::catalogue
