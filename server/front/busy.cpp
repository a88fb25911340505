/*
 * Keeps one process-wide atomic deadline that only moves forward: needed() raises it without a
 * lock, and awakeRoute() first extends it by 300 seconds while an import is working, then reports
 * it.
 */
#include "server/front/busy.h"

#include <atomic>

#include "server/imports/jobs.h"
#include "server/people/identity.h"

namespace groovance::busy {

namespace {
std::atomic<std::int64_t> busyUntil{0};

std::int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct Until {
    std::int64_t until = 0;
    static constexpr auto jsonFields() { return std::tuple{json::field("until", &Until::until)}; }
};
}  // namespace

void needed(std::chrono::milliseconds d) {
    const std::int64_t target = nowMillis() + d.count();
    std::int64_t current = busyUntil.load();
    // A failed exchange reloads current, so a later deadline set by another thread ends the loop
    // instead of being overwritten.
    while (current < target && !busyUntil.compare_exchange_weak(current, target)) {
    }
}

std::int64_t until() { return busyUntil.load(); }

Result<Answer> awakeRoute(Call& c) {
    // To anyone but this computer the route does not exist.
    if (!identity::near(c.r)) return fail(404, "not found");
    if (jobs::anyWorking()) needed(std::chrono::seconds(300));
    return Until{.until = until()};
}

}  // namespace groovance::busy
