// Import jobs: the job record, the job list under the state lock, "jobs.json" and its saver, and
// the routes that list and remove jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "server/catalogue/catalogue.h"
#include "server/catalogue/catid.h"
#include "server/core/call.h"
#include "server/state/state.h"

namespace groovance::jobs {

// Which received file became which track.
struct Match {
    std::string file;     // the file's name inside the job's folder
    std::int64_t i = 0;   // 0-based position in meta.tracks
    std::string how;      // "order": by position only

    static constexpr auto jsonFields() {
        return std::tuple{json::field("file", &Match::file), json::field("i", &Match::i),
                          json::field("how", &Match::how)};
    }
};

// One batch of files on its way into a library. Times are Unix milliseconds (`now`).
struct Job {
    std::string id;
    std::string kind;  // "album", "fill" or "add"
    std::string lib;
    std::vector<std::int64_t> want;
    std::optional<std::string> libDir;  // always written: null but for fill jobs
    CatID albumId;
    std::string title;
    std::string artist;
    std::string cover;
    std::string coverSmall;
    std::string year;
    std::string state;  // "downloading", "importing", "in_library", "needs_review", "failed", "deleted"
    std::string note;
    std::int64_t createdAt = 0;
    std::int64_t touched = 0;
    double progress = 0;
    std::int64_t got = 0;
    std::vector<std::string> songs;
    std::optional<catalogue::Meta> meta;
    std::vector<Match> map;
    std::vector<std::string> left;
    std::int64_t matched = 0;
    std::int64_t byOrder = 0;
    std::string readyDir;
    std::int64_t logFrom = 0;
    std::int64_t readyAt = 0;
    std::int64_t shownAt = 0;
    std::int64_t doneAt = 0;
    bool fallback = false;
    std::optional<std::string> inbox;  // present, even empty, for every job from the Import folder
    std::vector<std::string> inboxFiles;

    // In memory only: its files are being matched or handed off; the watcher leaves it alone.
    bool matching = false;

    // Receiving or importing files.
    [[nodiscard]] bool active() const { return state == "downloading" || state == "importing"; }
    // The job's folder inside the staging folder.
    [[nodiscard]] std::string stage() const;
    // The hand-off folder: readyDir inside the library's add, fill, asis or ready queue folder.
    [[nodiscard]] std::string queue() const;
    // The job's library: the one named by `lib`, else the main library.
    [[nodiscard]] const Library& library() const;
    // The public view: meta and map left out.
    [[nodiscard]] Job publicView() const;

    static constexpr auto jsonFields() {
        using json::omitEmpty;
        return std::tuple{json::field("id", &Job::id),
                          json::field("kind", &Job::kind),
                          json::field("lib", &Job::lib),
                          json::field("want", &Job::want, omitEmpty),
                          json::field("libDir", &Job::libDir),
                          json::field("albumId", &Job::albumId),
                          json::field("title", &Job::title),
                          json::field("artist", &Job::artist),
                          json::field("cover", &Job::cover, omitEmpty),
                          json::field("coverSmall", &Job::coverSmall, omitEmpty),
                          json::field("year", &Job::year, omitEmpty),
                          json::field("state", &Job::state),
                          json::field("note", &Job::note),
                          json::field("createdAt", &Job::createdAt),
                          json::field("touched", &Job::touched),
                          json::field("progress", &Job::progress),
                          json::field("got", &Job::got),
                          json::field("songs", &Job::songs, omitEmpty),
                          json::field("meta", &Job::meta, omitEmpty),
                          json::field("map", &Job::map, omitEmpty),
                          json::field("left", &Job::left, omitEmpty),
                          json::field("matched", &Job::matched, omitEmpty),
                          json::field("byOrder", &Job::byOrder, omitEmpty),
                          json::field("readyDir", &Job::readyDir, omitEmpty),
                          json::field("logFrom", &Job::logFrom, omitEmpty),
                          json::field("readyAt", &Job::readyAt, omitEmpty),
                          json::field("shownAt", &Job::shownAt, omitEmpty),
                          json::field("doneAt", &Job::doneAt, omitEmpty),
                          json::field("fallback", &Job::fallback, omitEmpty),
                          json::field("inbox", &Job::inbox, omitEmpty),
                          json::field("inboxFiles", &Job::inboxFiles, omitEmpty)};
    }
};

// The live records, newest first. The list is replaced, never edited in place, when jobs come or
// go, so a holder of an earlier copy keeps a consistent, older view.
using JobList = std::vector<std::shared_ptr<Job>>;

// REQUIRES: state lock held.
JobList& list();

// Applies `edit` to the live record under the state lock, asks for a save, and returns a copy.
Job change(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& edit);

// Asks the jobs saver to write "jobs.json" soon; never blocks (a second notice while one is
// pending is dropped).
void saveSoon();

// Writes the whole job list to "jobs.json" in the data folder, under the save lock; a failure is
// logged ("save ...") and the list in memory stays as it is.
void saveJobs();
// saveJobs that also gives its failure to the caller.
[[nodiscard]] Result<> saveNow();

// How many times saveJobs wrote (or tried to write) the file since the start.
[[nodiscard]] std::uint64_t saveCount();

// Starts the jobs saver: on each notice it waits 300 ms, takes one further pending notice, saves.
void startSaver();

// A job's own folder name (its id, its readyDir) is one path element: not empty, not "." or "..",
// without "/" or NUL. Anything else (a hand-edited "jobs.json") names no folder of the job's, and
// nothing is ever moved or removed by it.
[[nodiscard]] bool plainName(std::string_view name);

// Deletes the job's stage folder and, when readyDir is set, its hand-off folder; a folder that is
// already gone is no failure, and a part whose name is no plainName is left alone. Both failures
// joined, one per line.
[[nodiscard]] Result<> dropFiles(const Job& job);

// Moves a job's files so that a restart always finds the job where its files are: applies `edit`
// to the live record and writes "jobs.json" before `move` runs, and restoreJobs completes a move
// that a stop cut off. When the save or the move fails, the record is put back as it was and that
// failure is the result; otherwise the result is a copy of the record.
// REQUIRES: no lock held; nobody else edits the job meanwhile (the caller has set `matching`, or
// is the watcher).
[[nodiscard]] Result<Job> handOff(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& edit,
                                  const std::function<Result<>()>& move);

// Reads "jobs.json" into the job list at start. A missing file is skipped without a word; one that
// cannot be decoded is logged, moved aside to "jobs.json.unreadable", and what could be read is
// kept. Interrupted uploads ("downloading") fail with "Interrupted: import the files again". A
// hand-off that was saved but whose files were not moved yet (a stop between the two steps of
// handOff) is moved now; when that move fails the job fails ("Interrupted: import the files
// again") or, for a fallback, goes back to the ready queue's folder. When values of the wrong type
// were skipped, or a job changed, the jobs kept are written to "jobs.json" at once.
// REQUIRES: start-up, before any task runs and before the staging folder is emptied.
void restoreJobs();

// True when any job is receiving or importing files. Takes the state lock.
[[nodiscard]] bool anyWorking();

// GET /api/jobs: the caller's library's jobs, at most 100, newest first, in their public view.
[[nodiscard]] Result<Answer> jobsRoute(Call& c);
// DELETE /api/jobs/<id>: removes the caller's library's jobs with that id that are not active.
[[nodiscard]] Result<Answer> removeJobRoute(Call& c);

}  // namespace groovance::jobs
