/*
 * Answers three questions about music for one library or caller: what an album's page shows, how
 * many songs of an album are missing, and where a song or album lies on disk. The first two take
 * the track titles from the catalogue and have holdings::albumTracks match them against the
 * library; the third asks Navidrome's database and keeps only files the caller may see. The routes
 * at the end read the parameters and wrap the result, and errors reach them through TRY.
 */
#include "server/front/album.h"

#include "base/text.h"
#include "server/catalogue/services.h"
#include "server/music/db.h"
#include "server/music/holdings.h"
#include "server/music/libraries.h"
#include "server/people/wishes.h"
#include "server/state/state.h"

namespace groovance::album {

Result<Page> albumPage(const CatID& id, const Library& library) {
    const catalogue::Album a = TRY(catalogue::getAlbum(id));
    std::vector<std::string> titles;
    titles.reserve(a.tracks.data.size());
    for (const auto& t : a.tracks.data) titles.push_back(t.title);
    const auto held = holdings::albumTracks(a.artist.name, a.title, titles, library);

    Page page;
    // Replaces the whole SlimIn part of the page, so any of its fields set before this line would
    // be lost.
    static_cast<catalogue::SlimIn&>(page) = catalogue::slimIn(a, "", library);
    if (!a.label.empty()) page.label = a.label;
    page.duration = a.duration;
    page.downloadable = held.has_value();
    page.artistId = a.artist.id;
    page.artistPicture = !a.artist.picture_small.empty() ? a.artist.picture_small : a.artist.picture_medium;
    for (const auto& g : a.genres.data) page.genres.push_back(g.name);
    // Tracks are numbered 1, 2, 3 by their place in the catalogue's list, straight across discs.
    std::int64_t n = 0;
    for (const auto& t : a.tracks.data)
        page.trackList.push_back({.n = ++n, .title = t.title, .artist = t.artist.name, .duration = t.duration,
                                  .explicit_ = t.explicit_lyrics});
    if (held) {
        page.trackState = held->State;
        page.haveCount = held->Have;
    }

    // Guards the wish and job lists, which are shared. It is taken only now, so the catalogue
    // request and the comparison with the library do not run under it.
    std::lock_guard lock(state::stateLock());
    if (auto it = wishes::wishLists().find(library.key); it != wishes::wishLists().end()) {
        for (const auto& w : it->second) {
            if (w.id != a.id) continue;
            page.wished = true;
            page.bought = w.bought != 0;
        }
    }
    for (const auto& j : jobs::list()) {
        // Libraries are compared by address, so the caller must pass the loaded object and not a
        // copy. The first matching job wins.
        if (j->albumId == a.id && &j->library() == &library) {
            page.job = j->publicView();
            break;
        }
    }
    return page;
}

Result<Check> libCheck(std::string_view artist, std::string_view albumTitle, std::int64_t songs, const Library& library) {
    const std::string query = text::uriPart(std::string(artist) + " " + std::string(albumTitle));
    auto found = deezer<catalogue::List<catalogue::Album>>("/search/album?q=" + query + "&limit=10");
    // A failed search counts as nothing found, whereas a failure to fetch the chosen album below
    // is returned as an error.
    if (!found) return Check{};

    const std::string a = text::plain(artist);
    const catalogue::Album* best = nullptr;
    for (const auto& candidate : found->data) {
        const std::string n = text::plain(candidate.artist.name);
        // The added space makes one name a whole-word beginning of the other: "prince" fits
        // "prince and the revolution" but not "princess".
        const bool artistFits = n == a || a.starts_with(n + " ") || n.starts_with(a + " ");
        if (!artistFits || !text::sameAlbum(candidate.title, albumTitle)) continue;
        // Drops albums of unknown length, which also makes the dereferences below valid, and those
        // too short for the songs asked for. The shortest of the rest wins: for 10 songs and
        // albums of 9, 14 and 12 tracks, the one with 12.
        if (!candidate.nb_tracks || *candidate.nb_tracks < songs) continue;
        if (!best || *candidate.nb_tracks < *best->nb_tracks) best = &candidate;
    }
    if (!best) return Check{};

    const catalogue::Album full = TRY(catalogue::getAlbum(best->id));
    std::vector<std::string> titles;
    for (const auto& t : full.tracks.data) titles.push_back(t.title);
    const auto held = holdings::albumTracks(full.artist.name, full.title, titles, library);
    if (!held) return Check{};
    return Check{.albumId = full.id, .missing = held->missing(), .total = static_cast<std::int64_t>(held->State.size())};
}

Result<std::string> whereIs(std::string_view kind, std::string_view id, const Who& caller) {
    // Any kind other than "song" is looked up as an album. The column is one of two fixed texts;
    // the id is bound as a parameter.
    const std::string column = kind == "song" ? "m.id" : "m.album_id";
    const auto rows = TRY(db::navidrome(
        "SELECT m.path, l.path, m.album, m.album_artist FROM media_file m JOIN library l ON l.id = m.library_id "
        "WHERE m.missing = 0 AND " + column + " = ?",
        id));

    struct Kept {
        std::string path;
        std::string root;
    };
    std::vector<Kept> kept;
    for (const auto& row : rows) {
        // Cleaned so that it can equal a library's music folder, which is stored in that form.
        const std::string root = text::clean(row[1]);
        const std::string path = text::under(root, row[0]);
        if (!text::inside(path, root)) continue;
        for (const Library& l : libraries::libraryList()) {
            if (l.music != root) continue;
            if (caller.all || &l == caller.own) {
                kept.push_back({path, root});
                break;
            }
        }
    }
    // The same answer whether the id is unknown or the files are in a library the caller may not
    // see.
    if (kept.empty()) return fail(404, "That is not in your library");
    if (kind == "song") return kept.front().path;

    // The deepest folder that holds every file of the album, but never above its library folder.
    std::string folder = text::parentOf(kept.front().path);
    // With files in /m/A/X/CD1 and /m/A/X/CD2 the search starts at CD1, fails for the second file
    // and stops one level up at /m/A/X.
    auto holdsAll = [&] {
        for (const auto& k : kept)
            if (!text::inside(k.path, folder)) return false;
        return true;
    };
    while (!holdsAll() && folder.size() > kept.front().root.size()) folder = text::parentOf(folder);
    return folder;
}

Result<Answer> albumRoute(Call& c) { return Answer(TRY(albumPage(CatID{c.path[1]}, *c.l))); }

Result<Answer> libcheckRoute(Call& c) {
    return Answer(TRY(libCheck(c.q("artist"), c.q("album"), c.number("songs"), *c.l)));
}

Result<Answer> whereRoute(Call& c) {
    struct Where {
        std::string path;
        static constexpr auto jsonFields() { return std::tuple{json::field("path", &Where::path)}; }
    };
    std::string song = c.q("song");
    // A song wins if both parameters are given.
    auto path = song.empty() ? whereIs("album", c.q("album"), c.who) : whereIs("song", song, c.who);
    return Answer(Where{TRY(std::move(path))});
}

}  // namespace groovance::album
