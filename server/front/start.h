// Start-up: read the environment, rotate the log, load libraries, restore state, serve until a signal.
#pragma once

#include "base/error.h"

namespace groovance::start {

// Runs the whole program. Returns the exit status for a stop signal; an error for every fatal
// condition (already reported on standard error when `reported` is set in it).
[[nodiscard]] Result<int> run();

}  // namespace groovance::start
