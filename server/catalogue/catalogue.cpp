/*
 * Turns what Deezer and Spotify answer into one Album shape, and that into the short records used
 * for lists and imports. getAlbum checks the id and picks the service: a Deezer answer is read
 * straight into an Album, while spotifyAlbum gathers the track pages, fetches the full tracks and
 * passes both to album. A failed fetch ends the call and is returned as its result. slim, slimIn
 * and metaOf work on an Album already in hand and fetch nothing.
 */
#include "server/catalogue/catalogue.h"

#include <set>

#include <re2/re2.h>

#include "base/text.h"
#include "server/catalogue/services.h"
#include "server/core/settings.h"
#include "server/music/libraries.h"

namespace groovance::catalogue {

namespace {

// Spotify's /tracks takes at most 50 ids.
constexpr std::size_t kBatch = 50;

// Compiled once, on the first call. An id becomes part of a request path, so only digits, or "sp:"
// with letters and digits, may pass.
const RE2& validID() {
    static const RE2 re(R"(^(\d{1,18}|sp:[A-Za-z0-9]+)$)");
    return re;
}

struct spFullTracks {
    std::vector<spTrack> tracks;
    static constexpr auto jsonFields() { return std::tuple{json::field("tracks", &spFullTracks::tracks)}; }
};

std::string joinNames(const std::vector<spArtist>& artists) {
    std::string out;
    for (const auto& a : artists) {
        if (!out.empty()) out += ", ";
        out += a.name;
    }
    return out;
}

// The leading decimal digits of s as a number; nullopt when s does not start with a digit.
std::optional<std::int64_t> leadingNumber(std::string_view s) {
    std::int64_t n = 0;
    std::size_t i = 0;
    // Stopping after 18 digits keeps n below 10^18, which fits in 64 bits. "1997-05" gives 1997.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 18; ++i) n = n * 10 + (s[i] - '0');
    if (i == 0) return std::nullopt;
    return n;
}

// Lets Meta tell a missing value from an empty text.
std::optional<std::string> unlessEmpty(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

Result<Album> spotifyAlbum(std::string_view id) {
    spAlbum a = TRY(spotify<spAlbum>("/albums/" + std::string(id)));
    // Only the items are moved out; the loop below still needs a.tracks.next.
    std::vector<spTrack> listed = std::move(a.tracks.items);
    const std::string& base = settings().spotifyAPI;
    // A service whose pages point back at one already read would keep us here for ever.
    std::set<std::string> followed;
    for (std::string next = a.tracks.next; !next.empty();) {
        if (!followed.insert(next).second) return failure("Spotify: track pages repeat");
        std::string path = next;
        // next is a full address but spotify is called with a path, so the base address is cut
        // out. An address without it is passed on unchanged.
        if (auto at = path.find(base); at != std::string::npos) path.erase(at, base.size());
        spTracks page = TRY(spotify<spTracks>(path));
        for (auto& t : page.items) listed.push_back(std::move(t));
        next = std::move(page.next);
    }

    std::vector<spTrack> full;
    full.reserve(listed.size());
    // 120 tracks go out as 50, 50 and 20, and an empty list sends no request. Batches are appended
    // in turn, since metaOf later numbers tracks by their position.
    for (std::size_t from = 0; from < listed.size(); from += kBatch) {
        std::string ids;
        for (std::size_t i = from; i < listed.size() && i < from + kBatch; ++i) {
            if (i > from) ids += ',';
            ids += listed[i].id;
        }
        spFullTracks batch = TRY(spotify<spFullTracks>("/tracks?ids=" + ids));
        for (auto& t : batch.tracks) full.push_back(std::move(t));
    }
    // album takes the tracks from full and does not read a.tracks, whose items have been moved
    // away.
    a.tracks = {};
    return album(a, &full);
}

}  // namespace

std::string Album::year() const { return std::string(text::firstChars(release_date, 4)); }

std::string big(const spImages& images) { return images.empty() ? std::string() : images[0].url; }

std::string small(const spImages& images) {
    if (images.size() >= 2) return images[1].url;
    return big(images);
}

// Without tracks the duration stays unset; with an empty list it is 0.
Album album(const spAlbum& a, const std::vector<spTrack>* tracks) {
    Album out;
    // The prefix marks the id as Spotify's, in the form validID accepts, so it can be handed back
    // to getAlbum.
    out.id = CatID{"sp:" + a.id};
    out.title = a.name;
    out.cover_xl = big(a.images);
    out.cover_medium = small(a.images);
    out.release_date = a.release_date;
    out.label = a.label;
    out.nb_tracks = a.total_tracks;
    out.upc = a.external_ids.upc;
    if (!a.artists.empty()) out.artist.name = a.artists.front().name;
    out.record_type = a.album_type;
    // Spotify's types become Deezer's words. A single with 4 tracks becomes an "ep", one with 3
    // stays a "single".
    if (a.album_type == "compilation") out.record_type = "compile";
    else if (a.album_type == "single" && a.total_tracks > 3) out.record_type = "ep";
    for (const auto& g : a.genres) out.genres.data.push_back(Genre{.name = g});
    if (tracks) {
        std::int64_t totalMs = 0;
        out.tracks.data.reserve(tracks->size());
        for (const auto& t : *tracks) {
            Track track;
            track.title = t.name;
            track.duration = seconds(t.duration_ms);
            track.isrc = t.external_ids.isrc;
            track.explicit_lyrics = t.explicit_;
            track.artist.name = joinNames(t.artists);
            out.tracks.data.push_back(std::move(track));
            // Milliseconds are summed and rounded once. Three tracks of 1,400 ms show 1 second
            // each but total 4, where adding the rounded values would give 3.
            totalMs += t.duration_ms;
        }
        out.duration = seconds(totalMs);
    }
    return out;
}

Slim slim(const Album& a, std::string_view artist) {
    Slim s;
    s.id = a.id;
    s.title = a.title;
    s.artist = a.artist.name.empty() ? std::string(artist) : a.artist.name;
    // Takes the first cover that is set, largest first; with none set, cover stays empty.
    for (const std::string* cover : {&a.cover_xl, &a.cover_big, &a.cover_medium}) {
        if (!cover->empty()) {
            s.cover = *cover;
            break;
        }
    }
    s.coverSmall = a.cover_medium;
    s.year = a.year();
    s.type = a.record_type;
    s.tracks = a.nb_tracks;
    return s;
}

SlimIn slimIn(const Album& a, std::string_view artist, const Library& library) {
    SlimIn s;
    // Fills the Slim part first, because the lookup below uses s.artist, which may be the fallback
    // name.
    static_cast<Slim&>(s) = slim(a, artist);
    s.inLibrary = libraries::inLibrary(s.artist, a.title, library);
    return s;
}

Meta metaOf(const Album& a) {
    Meta m;
    m.album = a.title;
    m.albumartist = a.artist.name;
    // A date that starts with no digit, or a year of 0 as in "0000-00-00", leaves the year unset.
    if (auto y = leadingNumber(a.year()); y && *y != 0) m.year = *y;
    m.date = unlessEmpty(a.release_date);
    std::string genres;
    for (const auto& g : a.genres.data) {
        if (!genres.empty()) genres += ", ";
        genres += g.name;
    }
    m.genre = unlessEmpty(genres);
    m.label = unlessEmpty(a.label);
    m.upc = unlessEmpty(a.upc);
    // Unlike slim, this does not fall back to the medium cover, so an album with no larger one
    // gets none.
    if (!a.cover_xl.empty()) m.cover = a.cover_xl;
    else if (!a.cover_big.empty()) m.cover = a.cover_big;
    m.type = a.record_type;
    m.tracks.reserve(a.tracks.data.size());
    for (std::size_t i = 0; i < a.tracks.data.size(); ++i) {
        const Track& t = a.tracks.data[i];
        MetaTrack mt{.n = static_cast<std::int64_t>(i + 1), .title = t.title, .artist = t.artist.name};
        mt.isrc = unlessEmpty(t.isrc);
        // A duration of 0 counts as unknown and is left unset.
        if (t.duration != 0) mt.duration = t.duration;
        m.tracks.push_back(std::move(mt));
    }
    return m;
}

Result<Album> getAlbum(const CatID& id) {
    if (!RE2::FullMatch(id.text, validID())) return fail(404, "No such album");
    if (id.isSpotify()) return spotifyAlbum(id.bare());
    return deezer<Album>("/album/" + id.text);
}

}  // namespace groovance::catalogue
