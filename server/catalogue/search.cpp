/*
 * Answers catalogue searches and builds artist pages by running several requests at once and
 * mapping the decoded records into the reply types. A search asks Deezer first and turns to
 * Spotify when Deezer has neither artists nor albums; an artist page goes to one service, chosen
 * by the id's prefix. Spotify ids leave here with "sp:" in front, which is what sends a later page
 * request back to Spotify. Albums pass through slimIn together with the caller's library.
 */
#include "server/catalogue/search.h"

#include "base/log.h"
#include "base/text.h"
#include "server/catalogue/parallel.h"
#include "server/catalogue/services.h"
#include "server/core/settings.h"
#include "server/music/libraries.h"

namespace groovance::search {

namespace {

using catalogue::Album;
using catalogue::Artist;
using catalogue::List;
using catalogue::spAlbum;
using catalogue::spArtist;
using catalogue::spTrack;
using catalogue::topAlbum;
using catalogue::Track;

constexpr std::size_t kSearchChars = 100;
// The Spotify top-tracks request carries no limit, so its list is cut to this length here;
// Deezer's request asks for 5 itself.
constexpr std::size_t kSpotifyTop = 5;

// Spotify wraps its lists in an object with an `items` array; this one wrapper decodes the search
// sections and an artist's albums.
template <class T>
struct spItems {
    std::vector<T> items;
    static constexpr auto jsonFields() { return std::tuple{json::field("items", &spItems::items)}; }
};

struct spFound {
    spItems<spArtist> artists;
    spItems<spAlbum> albums;
    spItems<spTrack> tracks;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("artists", &spFound::artists), json::field("albums", &spFound::albums),
                          json::field("tracks", &spFound::tracks)};
    }
};

struct spTopTracks {
    std::vector<spTrack> tracks;
    static constexpr auto jsonFields() { return std::tuple{json::field("tracks", &spTopTracks::tracks)}; }
};

// Fixes the record type, so that into gets a plain callable whose result fits its destination.
template <class T>
auto fromDeezer() {
    return [](std::string_view path) { return deezer<T>(path); };
}
template <class T>
auto fromSpotify() {
    return [](std::string_view path) { return spotify<T>(path); };
}

// A Spotify track as a list entry; the artist only where the list mixes artists.
topTrack spotifyTrack(const spTrack& t, bool withArtist) {
    topTrack out{.id = CatID{"sp:" + t.id},
                 .title = t.name,
                 .duration = catalogue::seconds(t.duration_ms),
                 .album = topAlbum{.id = CatID{"sp:" + t.album.id},
                                   .title = t.album.name,
                                   .cover = catalogue::small(t.album.images)}};
    // A track that lists no artist leaves the field empty; front() on an empty list would be
    // undefined.
    if (withArtist && !t.artists.empty()) out.artist = t.artists.front().name;
    return out;
}

topTrack deezerTrack(const Track& t, bool withArtist) {
    topTrack out{.id = t.id,
                 .title = t.title,
                 .duration = t.duration,
                 .album = topAlbum{.id = t.album.id, .title = t.album.title, .cover = t.album.cover_medium}};
    if (withArtist) out.artist = t.artist.name;
    return out;
}

found fromSpotifySearch(const spFound& sp, const Library& library) {
    found out{.source = "spotify"};
    for (const auto& a : sp.artists.items)
        out.artists.push_back(foundArtist{.id = CatID{"sp:" + a.id}, .name = a.name, .picture = catalogue::small(a.images)});
    // Search results mix artists, so there is no page artist to fill in. The null track list marks
    // a list entry, whose tracks were not fetched.
    for (const auto& a : sp.albums.items) out.albums.push_back(catalogue::slimIn(catalogue::album(a, nullptr), "", library));
    for (const auto& t : sp.tracks.items) out.tracks.push_back(spotifyTrack(t, true));
    return out;
}

Result<artistPage> spotifyArtist(std::string_view id, const Library& library) {
    const std::string s(id);
    spArtist artist;
    spItems<spAlbum> albums;
    spTopTracks top;
    // The tasks write into these locals by reference, which works because atOnce returns only
    // after every task has ended. One failing request fails the whole page.
    TRY(atOnce({into(artist, fromSpotify<spArtist>(), "/artists/" + s),
                into(albums, fromSpotify<spItems<spAlbum>>(),
                     "/artists/" + s + "/albums?include_groups=album,single,compilation&limit=50"),
                into(top, fromSpotify<spTopTracks>(), "/artists/" + s + "/top-tracks?market=IT")}));
    artistPage page;
    page.id = CatID{"sp:" + artist.id};
    page.name = artist.name;
    page.picture = catalogue::big(artist.images);
    for (const auto& a : albums.items) page.albums.push_back(catalogue::slimIn(catalogue::album(a, nullptr), artist.name, library));
    for (std::size_t i = 0; i < top.tracks.size() && i < kSpotifyTop; ++i) page.top.push_back(spotifyTrack(top.tracks[i], false));
    return page;
}

Result<artistPage> deezerArtist(std::string_view id, const Library& library) {
    const std::string d(id);
    Artist artist;
    List<Album> albums;
    List<Track> top;
    TRY(atOnce({into(artist, fromDeezer<Artist>(), "/artist/" + d),
                into(albums, fromDeezer<List<Album>>(), "/artist/" + d + "/albums?limit=100"),
                into(top, fromDeezer<List<Track>>(), "/artist/" + d + "/top?limit=5")}));
    artistPage page;
    page.id = artist.id;
    page.name = artist.name;
    // The xl picture is preferred; picture_big is used when it is empty.
    page.picture = artist.picture_xl.empty() ? artist.picture_big : artist.picture_xl;
    page.fans = artist.nb_fan;
    // The artist's album list names no artist of its own: the page's artist fills it in.
    for (const auto& a : albums.data) page.albums.push_back(catalogue::slimIn(a, artist.name, library));
    for (const auto& t : top.data) page.top.push_back(deezerTrack(t, false));
    return page;
}

}  // namespace

Result<found> search(std::string_view text, const Library& library) {
    // Empty text gives an empty result without asking either service.
    if (text.empty()) return found{};
    // The text is put straight into the query strings below, where a raw & would start a new
    // parameter.
    const std::string q = text::uriPart(text);
    List<Artist> artists;
    List<Album> albums;
    List<Track> tracks;
    TRY(atOnce({into(artists, fromDeezer<List<Artist>>(), "/search/artist?q=" + q + "&limit=8"),
                into(albums, fromDeezer<List<Album>>(), "/search/album?q=" + q + "&limit=16"),
                into(tracks, fromDeezer<List<Track>>(), "/search?q=" + q + "&limit=10")}));

    // Spotify is the second source, for what Deezer has neither as an artist nor as an album.
    if (artists.data.empty() && albums.data.empty() && !settings().spotifyClientID.empty()) {
        // Track hits alone do not prevent this request: with 0 artists, 0 albums and 10 tracks
        // from Deezer, Spotify is still asked, and its answer replaces those tracks.
        auto sp = spotify<spFound>("/search?type=artist,album,track&limit=10&q=" + q);
        if (sp) return fromSpotifySearch(*sp, library);
        // A Spotify failure is only logged; the caller then gets Deezer's answer, which at this
        // point holds tracks at most.
        logf("spotify {}", sp.error().message);
    }

    found out;
    for (const auto& a : artists.data)
        out.artists.push_back(foundArtist{.id = a.id, .name = a.name, .picture = a.picture_medium, .fans = a.nb_fan});
    for (const auto& a : albums.data) out.albums.push_back(catalogue::slimIn(a, "", library));
    for (const auto& t : tracks.data) out.tracks.push_back(deezerTrack(t, true));
    return out;
}

Result<artistPage> getArtist(std::string_view id, const Library& library) {
    // substr(3) drops the prefix, so "sp:AbC9" asks for "/artists/AbC9"; an id without it goes to
    // Deezer as it stands.
    if (id.starts_with("sp:")) return spotifyArtist(id.substr(3), library);
    return deezerArtist(id, library);
}

Result<Answer> searchRoute(Call& c) {
    const std::string q = c.q("q");
    return TRY(search(text::firstChars(q, kSearchChars), *c.l));
}

Result<Answer> artistRoute(Call& c) { return TRY(getArtist(c.path.at(1), *c.l)); }

}  // namespace groovance::search
