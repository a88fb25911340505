// Threads kept for reuse: work that may block for long (a request, a fetch) runs on one of them.
#pragma once

#include <functional>

namespace groovance::workers {

// Runs job on an idle worker thread, or on a new one when none is idle: a job never waits for
// another, so a long stream or upload cannot hold others up. Threads idle for a minute end.
// False when no thread could be started (the system is out of threads); job is not run then.
[[nodiscard]] bool run(std::function<void()> job);

}  // namespace groovance::workers
