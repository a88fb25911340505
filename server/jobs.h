// Import jobs: the job list under the state lock, and "jobs.json".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "error.h"
#include "json.h"

namespace groovance::jobs {

// The fields every part of the server relies on; imports grow the record.
struct Job {
    std::string id;
    std::string state;  // "downloading", "importing", "in_library", "review", "failed", ...
    std::string note;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &Job::id), json::field("state", &Job::state),
                          json::field("note", &Job::note, json::omitEmpty)};
    }
};

// The state lock: guards the job list and, later, the other small in-memory state.
std::mutex& stateLock();
// REQUIRES: state lock held.
std::vector<Job>& list();

// True when any job is receiving or importing files. Takes the state lock.
[[nodiscard]] bool anyWorking();

// Writes "jobs.json" whole, under the save lock. Errors are logged.
void saveJobs();

}  // namespace groovance::jobs
