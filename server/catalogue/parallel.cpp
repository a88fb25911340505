/*
 * Starts a list of tasks together on worker threads, blocks the caller until the last has ended,
 * and reduces their outcomes to one result. Each task writes to its own slot, so the lock is held
 * for the countdown and not while a task runs. A thrown exception wins over a returned error,
 * whatever their positions in the list.
 */
#include "server/catalogue/parallel.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/workers.h"

namespace groovance {

Result<> atOnce(std::vector<Task> tasks) {
    // Shared with every task's thread, so a thread finishing its last step never touches freed state.
    struct Run {
        std::vector<Task> tasks;
        std::vector<Result<>> results;
        std::vector<std::exception_ptr> thrown;
        std::mutex lock;
        std::condition_variable finished;
        std::size_t left = 0;
    };
    auto run = std::make_shared<Run>();
    run->tasks = std::move(tasks);
    const std::size_t n = run->tasks.size();
    run->results.resize(n);
    run->thrown.resize(n);
    run->left = n;
    for (std::size_t i = 0; i < n; ++i) {
        const bool started = workers::run([run, i] {
            try {
                run->results[i] = run->tasks[i]();
            } catch (...) {
                run->thrown[i] = std::current_exception();
            }
            std::lock_guard hold(run->lock);
            if (--run->left == 0) run->finished.notify_all();
        });
        // A task that could not start still counts as ended, otherwise the wait below would never
        // finish.
        if (!started) {
            std::lock_guard hold(run->lock);
            run->results[i] = failure("out of threads");
            if (--run->left == 0) run->finished.notify_all();
        }
    }
    std::unique_lock hold(run->lock);
    run->finished.wait(hold, [&] { return run->left == 0; });
    // With two throwing tasks, the one earlier in the list is rethrown.
    for (auto& e : run->thrown)
        if (e) std::rethrow_exception(e);
    for (auto& r : run->results)
        if (!r) return r;
    return {};
}

}  // namespace groovance
