// Delete requests: the Delete record and "deletes.json", and the routes that ask for, undo and list
// them; removal.h carries them out after their grace period. markDeleted
// (deleted_imports.h) reads the finished ones to mark deleted imports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "server/core/call.h"

namespace groovance::deletes {

// A song file a request removes, written down before anything is removed so that a run cut short
// finishes from it: its path relative to root and the ids of the beets items stored for it.
struct planned {
    std::string rel;
    std::vector<std::int64_t> beets;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("rel", &planned::rel), json::field("beets", &planned::beets, json::omitEmpty)};
    }
};

// One request to delete a song, an album or an artist from a library. Times are Unix milliseconds.
struct Delete {
    std::string id;
    std::string kind;    // "song", "album" or "artist"
    std::string target;  // Navidrome's id of the song, album or album artist
    std::string name;    // at most 200 characters
    std::string sub;     // at most 200 characters
    std::string cover;   // at most 100 characters
    std::string state;   // "pending", "working", "done", "failed", "undone" ("expired" is never listed)
    std::string note;
    std::int64_t at = 0;
    std::int64_t runAt = 0;
    std::int64_t doneAt = 0;
    std::int64_t count = 0;
    std::vector<std::string> ids;
    std::string root;                 // the music folder of the library it deletes from
    std::vector<std::string> moved;   // song files removed, relative to root
    std::int64_t beets = 0;           // entries removed from the beets database
    std::vector<planned> plan;        // what the run removes: stored before it removes anything, cleared at its end

    // In memory only: the asker's credentials, used once to ask Navidrome for a scan.
    std::optional<Creds> creds;

    // Waiting to run or running.
    [[nodiscard]] bool waiting() const { return state == "pending" || state == "working"; }

    static constexpr auto jsonFields() {
        using json::omitEmpty;
        return std::tuple{json::field("id", &Delete::id),
                          json::field("kind", &Delete::kind),
                          json::field("target", &Delete::target),
                          json::field("name", &Delete::name),
                          json::field("sub", &Delete::sub),
                          json::field("cover", &Delete::cover),
                          json::field("state", &Delete::state),
                          json::field("note", &Delete::note, omitEmpty),
                          json::field("at", &Delete::at),
                          json::field("runAt", &Delete::runAt),
                          json::field("doneAt", &Delete::doneAt, omitEmpty),
                          json::field("count", &Delete::count),
                          json::field("ids", &Delete::ids, omitEmpty),
                          json::field("root", &Delete::root, omitEmpty),
                          json::field("moved", &Delete::moved, omitEmpty),
                          json::field("beets", &Delete::beets, omitEmpty),
                          json::field("plan", &Delete::plan, omitEmpty)};
    }
};

// What all three routes answer: the request without its paths and ids, and how many files went.
struct publicDelete {
    std::string id, kind, target, name, sub, cover, state, note;
    std::int64_t at = 0, runAt = 0, doneAt = 0, count = 0, files = 0;
    static constexpr auto jsonFields() {
        using json::omitEmpty;
        return std::tuple{json::field("id", &publicDelete::id),         json::field("kind", &publicDelete::kind),
                          json::field("target", &publicDelete::target), json::field("name", &publicDelete::name),
                          json::field("sub", &publicDelete::sub),       json::field("cover", &publicDelete::cover),
                          json::field("state", &publicDelete::state),
                          json::field("note", &publicDelete::note, omitEmpty),
                          json::field("at", &publicDelete::at),         json::field("runAt", &publicDelete::runAt),
                          json::field("doneAt", &publicDelete::doneAt, omitEmpty),
                          json::field("count", &publicDelete::count),   json::field("files", &publicDelete::files)};
    }
};
[[nodiscard]] publicDelete publicOf(const Delete& d);

// The body of POST /api/deletes.
struct deleteRequest {
    std::string kind, id, name, sub, cover;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("kind", &deleteRequest::kind), json::field("id", &deleteRequest::id),
                          json::field("name", &deleteRequest::name), json::field("sub", &deleteRequest::sub),
                          json::field("cover", &deleteRequest::cover)};
    }
};

// The requests, newest first, shared with the runner and the routes. Replaced or edited only under
// the state lock (state::stateLock()).
using DeleteList = std::vector<std::shared_ptr<Delete>>;
// REQUIRES: state lock held.
DeleteList& list();

// "deletes.json" in the data folder.
[[nodiscard]] std::string deletesFile();

// Writes the whole list to "deletes.json", compact, through "deletes.json.tmp" and a rename. Takes
// the deletes' save lock, then the state lock only to encode; a failure is logged
// ("deletes save ...") and the list in memory stays valid.
void saveDeletes();
// The same, for a caller that must not go on unless the list is on disk: the failure is returned
// (and logged).
[[nodiscard]] Result<> writeDeletes();

// Reads "deletes.json" at start. A missing file gives an empty list. One that cannot be decoded is
// logged ("deletes.json: <error>") and set aside as "deletes.json.unreadable", so the next save
// cannot overwrite what it held: when it is not JSON nothing is kept; when only some values have
// the wrong type, what could be read is kept and written back at once. Interrupted deletions
// ("working") are "pending" again and run at once; a request without root gets the main library's
// music folder.
// REQUIRES: start-up, before any task runs (or a test).
void loadDeletes();

// Applies `edit` to the live request under the state lock, then writes "deletes.json".
void set(const std::shared_ptr<Delete>& request, const std::function<void(Delete&)>& edit);

// Asks for a deletion in the caller's library (see the routes below for the refusals).
[[nodiscard]] Result<publicDelete> addDelete(const deleteRequest& body, const Who& who);
// Undoes a pending request the caller may delete in; one whose run began (and was cut short by a
// restart) is "Already deleting".
[[nodiscard]] Result<publicDelete> undoDelete(std::string_view id, const Who& who);
// The library's requests, newest first, at most 100, never the "expired" ones.
[[nodiscard]] std::vector<publicDelete> listDeletes(const Library& library);

[[nodiscard]] Result<Answer> deletesRoute(Call& c);  // GET /api/deletes
[[nodiscard]] Result<Answer> deleteRoute(Call& c);   // POST /api/deletes
[[nodiscard]] Result<Answer> undoRoute(Call& c);     // POST /api/deletes/<id>/undo

// A finished deletion as markDeleted reads it: the library music folder, the later of doneAt and
// at, and the moved paths (relative to the root).
struct deleted {
    std::string root;
    std::int64_t at = 0;
    std::vector<std::string> moved;
};
// The requests in state "done", in list order.
// REQUIRES: state lock held (markDeleted takes it together with its copy of the job list).
[[nodiscard]] std::vector<deleted> finished();

}  // namespace groovance::deletes
