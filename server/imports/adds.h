// Adding loose files: an `add` job takes files as they are (folders and cover pictures included),
// hands them to the library's `add` queue folder, and is judged by the import side's result.json.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "server/core/call.h"
#include "server/imports/jobs.h"

namespace groovance::adds {

// POST /api/imports/add.
[[nodiscard]] Result<Answer> startAddRoute(Call& c);

// POST /api/imports/<id>/finish: an `add` job is finished by finishAdd, any other by
// matching::finishJob.
[[nodiscard]] Result<Answer> finishRoute(Call& c);

// Finishing an `add` job.
[[nodiscard]] Result<jobs::Job> finishAdd(const std::shared_ptr<jobs::Job>& live, const jobs::Job& copy);

// What the import side's result says, once it is complete.
struct Outcome {
    std::string state;
    std::string note;
    std::optional<std::string> artist;  // set when the result names exactly one album
    std::optional<std::string> title;
    // The hand-off folder is done with: the watcher removes it once the outcome is saved, so a
    // stop in between never leaves a job that says its files are gone while its songs were filed.
    bool dropFolder = false;
};
// The outcome of an `add` job in "importing", or none yet. Called by the watcher, which applies it
// with doneAt. May set shownAt on the live job. Changes no file.
[[nodiscard]] std::optional<Outcome> addDone(const std::shared_ptr<jobs::Job>& live, const jobs::Job& copy);

// Whether Navidrome lists the song at this path (relative to the music folder) in this library.
[[nodiscard]] bool inNavidrome(const Library& library, const std::string& path);

}  // namespace groovance::adds
