/*
 * Takes loose files from an upload to the music folder through a job of kind "add". Starting one
 * creates a staging folder and puts the job in the shared list; finishing it moves that folder
 * into the library's add queue and sets the job to "importing". From then on addDone reads the
 * result.json found in the queue folder and turns it into an outcome. The shared list is replaced
 * under the state lock, and live jobs are altered through jobs::change, while the copies passed
 * around are snapshots.
 */
#include "server/imports/adds.h"

#include <cstdlib>
#include <vector>

#include <utf8proc.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "server/imports/matching.h"
#include "server/imports/uploads.h"
#include "server/music/db.h"
#include "server/music/libraries.h"
#include "server/state/state.h"

namespace groovance::adds {

using jobs::Job;

namespace {

// What the import side writes into the hand-off folder once it has filed an `add` batch.
struct Filed {
    std::int64_t added = 0;
    std::int64_t already = 0;
    std::vector<std::string> unreadable;
    std::vector<std::string> paths;  // relative to the music folder, the last one filed last
    std::vector<std::string> albums; // "artist - album"
    std::string error;

    // These names are the keys read from result.json, so a change here must match its writer.
    static constexpr auto jsonFields() {
        return std::tuple{json::field("added", &Filed::added),           json::field("already", &Filed::already),
                          json::field("unreadable", &Filed::unreadable), json::field("paths", &Filed::paths),
                          json::field("albums", &Filed::albums),         json::field("error", &Filed::error)};
    }
};

// Returns the text in decomposed form. The library allocates its result with malloc, hence the
// copy and std::free; text it cannot convert, such as invalid UTF-8, comes back unchanged.
std::string nfd(const std::string& s) {
    auto* out = utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
    if (!out) return s;
    std::string r(reinterpret_cast<const char*>(out));
    std::free(out);
    return r;
}

// One plain name: the hand-off folder is removed whole, so it must lie inside the add folder.
using jobs::plainName;

[[nodiscard]] Result<Job> createAdd(const std::string& name, std::int64_t files, const Library& library) {
    Job job;
    job.id = state::newID();
    job.kind = "add";
    job.lib = library.key;
    job.albumId = CatID{"add:" + job.id};
    job.title = std::string(text::firstChars(name, 120));
    // With no name the count makes the title: 3 gives "3 files", and 1, 0 or a negative count
    // gives "1 file".
    if (job.title.empty()) job.title = files > 1 ? fmt::format("{} files", files) : "1 file";
    job.state = "downloading";
    job.note = "Copying your files…";
    job.createdAt = job.touched = state::now();
    // The staging folder is made before the job is listed, so a failure here leaves no job behind.
    TRY(files::makeDirs(job.stage()));
    {
        std::lock_guard lock(state::stateLock());
        // The new job goes to the front, and the finished list replaces the old one in one move
        // under the lock.
        jobs::JobList fresh;
        fresh.reserve(jobs::list().size() + 1);
        fresh.push_back(std::make_shared<Job>(job));
        fresh.insert(fresh.end(), jobs::list().begin(), jobs::list().end());
        jobs::list() = std::move(fresh);
    }
    jobs::saveSoon();
    return job;
}

}  // namespace

Result<Answer> startAddRoute(Call& c) {
    struct Body {
        std::string name;
        std::int64_t count = 0;
        static constexpr auto jsonFields() {
            return std::tuple{json::field("name", &Body::name), json::field("count", &Body::count)};
        }
    } body;
    TRY(readBody(c.r, body));
    const Job job = TRY(createAdd(body.name, body.count, *c.l));
    return Answer(job.publicView());
}

Result<Answer> finishRoute(Call& c) {
    auto [live, copy] = TRY(uploads::uploading(c.path[1], *c.l));
    Job done = copy.kind == "add" ? TRY(finishAdd(live, copy)) : TRY(matching::finishJob(live));
    return Answer(done.publicView());
}

Result<Job> finishAdd(const std::shared_ptr<Job>& live, const Job& copy) {
    // A job that received nothing ends here. It is marked failed even when removing its files did
    // not work, and that error is returned only afterwards.
    if (copy.got == 0) {
        auto dropped = jobs::dropFiles(copy);
        Job after = jobs::change(live, [](Job& j) {
            j.state = "failed";
            j.note = "No music files there";
        });
        if (!dropped) return std::unexpected(dropped.error());
        return after;
    }
    const Library& library = copy.library();
    // Making the queue folder comes before the claim, so a failure here leaves the job free to be
    // finished again.
    TRY(files::makeDirs(library.add));
    // The job says "importing" in "jobs.json" before its folder shows in the add queue; `matching`
    // keeps the watcher from judging it before the move, and a second finish from moving it again.
    bool mine = false;
    (void)jobs::change(live, [&](Job& j) {
        // Test and claim happen within one change, so of two finish requests only one sees mine
        // become true. The other gets the 404.
        mine = j.state == "downloading" && !j.matching;
        if (mine) j.matching = true;
    });
    if (!mine) return fail(404, "That import is over: start it again");
    auto handed = jobs::handOff(
        live,
        [](Job& j) {
            j.readyDir = j.id;
            j.state = "importing";
            j.progress = 1;
            j.readyAt = state::now();
            j.note = "Filing your songs in the Music folder…";
        },
        [&] { return files::renameFile(copy.stage(), library.add + "/" + copy.id); });
    // The claim is released whether or not the hand-off worked; left set, it would make each later
    // finish fail the check above.
    Job after = jobs::change(live, [](Job& j) { j.matching = false; });
    if (!handed) return std::unexpected(handed.error());
    return after;
}

// Returns nothing while the job should be asked about again later. An unreadable or incomplete
// result.json counts as unfinished work as long as the queue folder exists; once the folder is
// gone too, the job needs review.
std::optional<Outcome> addDone(const std::shared_ptr<Job>& live, const Job& copy) {
    if (!plainName(copy.readyDir)) return Outcome{"needs_review", "The copied files are gone: add them again"};
    const std::string q = copy.queue();

    Filed result;
    bool read = false;
    if (auto text = files::readFile(q + "/result.json")) {
        auto parsed = json::parse(*text);
        read = parsed && !parsed->is_null() && json::fromValue(*parsed, result).has_value();
    }
    if (!read) {
        if (files::exists(q)) return std::nullopt;  // the import side is still at work
        return Outcome{"needs_review", "The copied files are gone: add them again"};
    }

    if (!result.error.empty())
        return Outcome{"needs_review", "Could not add: " + std::string(text::firstChars(result.error, 160))};

    std::int64_t shownAt = copy.shownAt;
    if (shownAt == 0)
        shownAt = jobs::change(live, [](Job& j) {
                      if (j.shownAt == 0) j.shownAt = state::now();
                  }).shownAt;

    // Give Navidrome a minute to list the songs, so that the job's end means they can be played.
    if (!result.paths.empty() && state::now() - shownAt < 60000 && !inNavidrome(copy.library(), result.paths.back()))
        return std::nullopt;

    Outcome out;
    // With 0 added and 3 already there the note is "Already in your library"; with 2 added and 1
    // there it is "Added 2 songs · 1 already there".
    if (result.added < 1 && result.already < 1) {
        out = {"failed", "Nothing was added"};
    } else if (result.added < 1) {
        out = {"in_library", "Already in your library"};
    } else {
        out = {"in_library", "Added " + (result.added == 1 ? std::string("1 song") : fmt::format("{} songs", result.added))};
        if (result.already >= 1) out.note += fmt::format(" · {} already there", result.already);
    }
    if (!result.unreadable.empty()) out.note += " · could not read " + matching::someOf(result.unreadable);

    // Set for "failed" as well, since the result has been read in full. The "needs_review"
    // outcomes above leave it false, so their folder stays.
    out.dropFolder = true;
    if (result.albums.size() == 1) {
        const std::string& a = result.albums[0];
        // The split is at the first separator: "A - B - C" gives artist "A" and title "B - C".
        // Without one the whole text is the artist and the title is set to empty, not left unset.
        if (auto dash = a.find(" - "); dash != std::string::npos) {
            out.artist = a.substr(0, dash);
            out.title = a.substr(dash + 3);
        } else {
            out.artist = a;
            out.title = "";
        }
    } else if (result.albums.size() >= 2) {
        out.title = fmt::format("{} albums", result.albums.size());
    }
    return out;
}

bool inNavidrome(const Library& library, const std::string& path) {
    // The same name can be stored with composed or decomposed accents, so both spellings are
    // looked up.
    auto rows = db::navidrome(
        "SELECT m.path, l.path, m.album, m.album_artist FROM media_file m JOIN library l ON l.id = m.library_id "
        "WHERE m.missing = 0 AND (m.path = ? OR m.path = ?)",
        text::nfc(path), nfd(path));
    // A failed query counts as not listed, so addDone simply keeps waiting until its minute is
    // over.
    if (!rows) return false;
    // Two libraries can hold the same relative path, so the row's library folder must match as
    // well.
    const std::string music = text::clean(library.music);
    for (const db::Row& row : *rows)
        if (row.size() >= 2 && text::clean(row[1]) == music) return true;
    return false;
}

}  // namespace groovance::adds
