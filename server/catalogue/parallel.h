// Parallel fetches: tasks run at once, each on its own thread, the first failure in list order kept.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace groovance {

using Task = std::function<Result<>()>;

// Runs every task on its own thread and waits for all of them; returns the error of the first
// task in list order that failed. A task that throws has its exception rethrown here after all
// have finished. Tasks must not share destinations.
[[nodiscard]] Result<> atOnce(std::vector<Task> tasks);

// A task that calls fetch(path) and stores the record in `dest` (the zero record on failure),
// returning fetch's error. `dest` must outlive the task.
template <class T, class F>
[[nodiscard]] Task into(T& dest, F fetch, std::string path) {
    return [&dest, fetch = std::move(fetch), path = std::move(path)]() -> Result<> {
        auto got = fetch(path);
        if (!got) {
            dest = T{};
            return std::unexpected(std::move(got.error()));
        }
        dest = std::move(*got);
        return {};
    };
}

}  // namespace groovance
