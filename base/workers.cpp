#include "base/workers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace groovance::workers {

namespace {

// Starting a thread per job cost more than a warm search itself, so finished threads wait a
// minute for the next job. Never destroyed, since idle threads wait on it until the process ends.
class Pool {
public:
    bool run(std::function<void()> job) {
        Slot* slot = nullptr;
        {
            std::lock_guard hold(lock);
            if (!idle.empty()) {
                slot = idle.back();
                idle.pop_back();
            }
        }
        if (!slot) {
            slot = new Slot;
            slot->job = std::move(job);
            slot->has = true;
            try {
                std::thread([this, slot] { loop(slot); }).detach();
            } catch (const std::system_error&) {
                delete slot;
                return false;
            }
            return true;
        }
        {
            std::lock_guard hold(slot->lock);
            slot->job = std::move(job);
            slot->has = true;
        }
        slot->wake.notify_one();
        return true;
    }

private:
    struct Slot {
        std::mutex lock;
        std::condition_variable wake;
        std::function<void()> job;
        bool has = false;
    };

    void loop(Slot* slot) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock hold(slot->lock);
                if (!slot->wake.wait_for(hold, std::chrono::seconds(60), [slot] { return slot->has; })) {
                    std::lock_guard pool(lock);
                    auto it = std::find(idle.begin(), idle.end(), slot);
                    if (it == idle.end()) continue;  // just handed a job: it is on its way
                    idle.erase(it);
                    hold.unlock();
                    delete slot;
                    return;
                }
                job = std::move(slot->job);
                slot->job = nullptr;
                slot->has = false;
            }
            job();
            job = nullptr;
            std::lock_guard pool(lock);
            idle.push_back(slot);
        }
    }

    std::mutex lock;
    std::vector<Slot*> idle;
};

Pool& pool() {
    static Pool& p = *new Pool;
    return p;
}

}  // namespace

bool run(std::function<void()> job) { return pool().run(std::move(job)); }

}  // namespace groovance::workers
