// Delete requests: the Delete record and "deletes.json", restored at start. Carrying them out is
// the deletion runner's; the watcher reads the finished ones to mark deleted imports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "call.h"
#include "json.h"

namespace groovance::deletes {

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
                          json::field("beets", &Delete::beets, omitEmpty)};
    }
};

// The requests, newest first, shared with the runner and the routes. Replaced or edited only under
// the state lock (jobs::stateLock()).
using DeleteList = std::vector<std::shared_ptr<Delete>>;
// REQUIRES: state lock held.
DeleteList& list();

// "deletes.json" in the data folder.
[[nodiscard]] std::string deletesFile();

// Writes the whole list to "deletes.json", compact, through "deletes.json.tmp" and a rename. Takes
// the deletes' save lock, then the state lock only to encode; a failure is logged
// ("deletes save ...") and the list in memory stays valid.
void saveDeletes();

// Reads "deletes.json" at start. A missing file gives an empty list. One that cannot be decoded is
// logged ("deletes.json: <error>") and set aside as "deletes.json.unreadable", so the next save
// cannot overwrite what it held: when it is not JSON nothing is kept; when only some values have
// the wrong type, what could be read is kept and written back at once. Interrupted deletions
// ("working") are "pending" again and run at once; a request without root gets the main library's
// music folder.
// REQUIRES: start-up, before any task runs (or a test).
void loadDeletes();

// After the library changed (at start and after every deletion run): re-reads the library
// folders, then brings the jobs up to date with deletions.
void libraryChanged();

// A finished deletion as the watcher reads it: the library music folder, the later of doneAt and
// at, and the moved paths (relative to the root).
struct deleted {
    std::string root;
    std::int64_t at = 0;
    std::vector<std::string> moved;
};
// The requests in state "done", in list order.
// REQUIRES: state lock held (the watcher takes it together with its copy of the job list).
[[nodiscard]] std::vector<deleted> finished();

}  // namespace groovance::deletes
