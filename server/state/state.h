// The server's shared state: the state and save locks, the clock, ids, and restoring a state file
// at start.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace groovance::state {

// The state lock: guards the job list, every live job record, the wish lists, the deletions and
// the other small in-memory state. Held only for in-memory work; taken after the save lock, never
// before.
std::mutex& stateLock();
// The save lock: one writer at a time of the state files ("jobs.json", "deletes.json"), so their
// saves never interleave. Taken before the state lock, never after.
std::mutex& saveLock();

// Current time in whole Unix milliseconds.
[[nodiscard]] std::int64_t now();
// The current time in milliseconds in base 36 (lower case).
[[nodiscard]] std::string stamp();
// stamp() and six random lower-case hex digits: ids made later sort after earlier ones.
[[nodiscard]] std::string newID();

// Sets a state file that failed to decode aside: the log line "<label>: <error>" (the label is
// the path unless one is given), then the file is moved to "<path>.unreadable", replacing an
// earlier one.
void setAside(const std::string& path, const Error& e, std::string_view label = {});

// The text of a state file; false when it cannot be read.
[[nodiscard]] bool readStateText(const std::string& path, std::string& text);

// How a state file was restored.
enum class Restored {
    absent,   // could not be read (normally: not there yet); nothing restored
    whole,    // decoded completely
    partly,   // set aside for values of the wrong type; what could be read is kept
    nothing,  // set aside for not being JSON; nothing restored
};

// Decodes a state file at start into `out`. A file that cannot be read is skipped without a word;
// one that fails to decode is set aside (logged under `label`, else its path), keeping nothing for
// a syntax error and what could be read for wrong types. After `partly` the caller writes back
// what was kept, or the next start would find no file and lose it.
template <class T>
[[nodiscard]] Restored restoreFile(const std::string& path, T& out, std::string_view label = {}) {
    std::string text;
    if (!readStateText(path, text)) return Restored::absent;
    auto parsed = json::parse(text);
    if (!parsed) {
        setAside(path, parsed.error(), label);
        return Restored::nothing;
    }
    if (auto r = json::fromValue(*parsed, out); !r) {
        setAside(path, r.error(), label);
        return Restored::partly;
    }
    return Restored::whole;
}

}  // namespace groovance::state
