// Test helpers for the live job list: set it, read it, find one job. Each takes the state lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/imports/jobs.h"
#include "server/state/state.h"

namespace groovance::test {

// Replaces the live job list with these jobs, in this order.
inline void setJobs(std::vector<jobs::Job> all) {
    std::lock_guard lock(state::stateLock());
    jobs::list().clear();
    for (auto& j : all) jobs::list().push_back(std::make_shared<jobs::Job>(std::move(j)));
}

// Copies of the live jobs, in list order.
inline std::vector<jobs::Job> currentJobs() {
    std::lock_guard lock(state::stateLock());
    std::vector<jobs::Job> out;
    for (const auto& j : jobs::list()) out.push_back(*j);
    return out;
}

// A copy of the live job with this id; the empty job when there is none.
inline jobs::Job jobNamed(const std::string& id) {
    std::lock_guard lock(state::stateLock());
    for (const auto& j : jobs::list())
        if (j->id == id) return *j;
    return {};
}

}  // namespace groovance::test
