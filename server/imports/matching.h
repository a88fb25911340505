// Matching received files to the album's tracks through the matcher script, the crate file in its
// two forms, and handing the job's folder to the import queue.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "server/core/call.h"
#include "server/imports/jobs.h"

namespace groovance::matching {

// What one run of a child program left behind.
struct Ran {
    std::string out;        // standard output, whole
    std::string err;        // the end of standard error (its last 64 KiB)
    int status = 0;         // as waitpid reports it
    bool overTime = false;  // killed at the time limit
    bool overSize = false;  // killed for printing more than 8 MiB
};

// Runs argv (argv[0] a program path, or a bare name looked up in PATH; no shell) with `input` on
// standard input, reading standard output and standard error while it writes the input, so no
// answer size can deadlock. Other descriptors are closed in the child. Past `limit` the child's
// process group gets SIGKILL; the child is always reaped. Fails only when the program cannot be
// started ("spawn <path>: ..."). The matcher's limit is 10 minutes; tests pass shorter ones.
[[nodiscard]] Result<Ran> runWithin(const std::vector<std::string>& argv, std::string_view input,
                                    std::chrono::milliseconds limit);

// Runs `GROOVANCE_PYTHON <code>/import/match.py <args…>` with `input` on standard input, within
// 10 minutes. Failure: "Could not read the files: " and the last line of standard error (or the
// failure's own description); a run over the limit or printing too much fails with its own reason.
[[nodiscard]] Result<Ran> runMatcher(std::string_view input, const std::vector<std::string>& args);

// "Could not read the files: " + the last line of the run's standard error, or `why` without one.
[[nodiscard]] Error unreadable(const Ran& run, std::string_view why);

// Runs the matcher and decodes its answer into `answer`; failures as runMatcher, and an answer
// that cannot be decoded as unreadable().
template <class T>
[[nodiscard]] Result<> matcher(T& answer, std::string_view input, const std::vector<std::string>& args);

// Matches the received files of a live `album` or `fill` job and hands them to the import queue;
// a matching failure shows in the job (state "failed", stage folder removed), a second call while
// matching is 409 "Already matching these files". Also called by the Import folder's copy task.
// REQUIRES: state lock not held.
[[nodiscard]] Result<jobs::Job> finishJob(const std::shared_ptr<jobs::Job>& live);

// The matching itself, on a copy of the job taken while `matching` was set: runs the matcher,
// checks its answer against the stage folder and the album, removes the left-out files, writes
// the fill crate, moves the stage folder to the hand-off folder and sets the live job "importing".
// A failure leaves the live job as it was.
[[nodiscard]] Result<> matchJob(const std::shared_ptr<jobs::Job>& live, jobs::Job job);

// The first three names joined with ", ", then " and %d more".
[[nodiscard]] std::string someOf(const std::vector<std::string>& names);
// " · left out: …" and " · N songs matched by order only, worth a check", or "".
[[nodiscard]] std::string leftNote(const jobs::Job& job);

// The crate's "files": per `map` entry in order, "file", the keys of its MetaTrack, "total".
[[nodiscard]] json::Value crateFiles(const jobs::Job& job);

// The two forms of "crate.json": `fill` (libDir, cover, trust, files) for a fill job, `asIs` (every
// key of the job's meta, then trust and files) for a fallback to the as-is queue.
enum class CrateForm { fill, asIs };

// Writes "crate.json" of that form into `folder` through "crate.json.tmp" and a rename, indented
// one blank per level, mode 0644.
[[nodiscard]] Result<> writeCrate(const jobs::Job& job, const std::string& folder, CrateForm form);

template <class T>
Result<> matcher(T& answer, std::string_view input, const std::vector<std::string>& args) {
    Ran run = TRY(runMatcher(input, args));
    if (auto r = json::decode(run.out, answer); !r)
        return std::unexpected(unreadable(run, "the matcher's answer could not be read: " + r.error().message));
    return {};
}

}  // namespace groovance::matching
