// The busy-until time: raised by audio streams and running imports, read by the app for keep-awake.
#pragma once

#include <chrono>
#include <cstdint>

#include "server/core/call.h"

namespace groovance::busy {

// Raises the busy-until time to now + `d` unless it is already later. Lock-free.
void needed(std::chrono::milliseconds d);

// Milliseconds since the Unix epoch; 0 when nothing ever raised it.
[[nodiscard]] std::int64_t until();

// GET "/api/awake": the busy-until time, for requests from this computer only.
[[nodiscard]] Result<Answer> awakeRoute(Call& c);

}  // namespace groovance::busy
