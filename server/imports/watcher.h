// The import watcher: one background task that looks at each job's hand-off folder and the beets
// log and gives every import its outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "server/imports/jobs.h"

namespace groovance::watcher {

// Starts the watcher loop on its own thread: a pass, then 2 seconds of sleep, forever.
void watch();

// One pass: a look at every job that is importing or receiving files and is not being matched or
// handed off (`matching`). A
// job whose look throws is logged and skipped; the pass goes on with the next.
void pass();

// One look at one job (the live record and a copy taken under the state lock).
void look(const std::shared_ptr<jobs::Job>& live, const jobs::Job& copy);

// The words the beets log, from byte `offset` on (all of it when shorter), says about `folder`:
// the first word of every line whose rest is the folder path, both compared in form NFC. A
// missing log says nothing. The log is parsed once and then read on from where it grew, so a
// long log costs only its new lines per pass.
[[nodiscard]] std::set<std::string> beetsSaid(const std::string& logPath, std::int64_t offset,
                                              const std::string& folder);

}  // namespace groovance::watcher
