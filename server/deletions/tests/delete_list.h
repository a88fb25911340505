// Test helpers for the live delete requests: set them, read them. Each takes the state lock.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "server/deletions/deletes.h"
#include "server/state/state.h"

namespace groovance::test {

// Replaces the live requests with these, in this order.
inline void setDeletes(std::vector<deletes::Delete> all) {
    std::lock_guard lock(state::stateLock());
    deletes::list().clear();
    for (auto& d : all) deletes::list().push_back(std::make_shared<deletes::Delete>(std::move(d)));
}

// Copies of the live requests, in list order.
inline std::vector<deletes::Delete> currentDeletes() {
    std::lock_guard lock(state::stateLock());
    std::vector<deletes::Delete> out;
    for (const auto& d : deletes::list()) out.push_back(*d);
    return out;
}

}  // namespace groovance::test
