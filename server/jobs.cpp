/*
 * Keeps the job list in memory behind one mutex and saves it whole as JSON.
 */
#include "jobs.h"

#include "files.h"
#include "log.h"
#include "settings.h"

namespace groovance::jobs {

namespace {
std::mutex saveLock;  // taken before the state lock, never after
std::vector<Job> jobList;
}  // namespace

std::mutex& stateLock() {
    static std::mutex m;
    return m;
}

std::vector<Job>& list() { return jobList; }

bool anyWorking() {
    // The mutex is not recursive, so a caller already holding it would deadlock here.
    std::lock_guard lock(stateLock());
    for (const Job& j : jobList)
        if (j.state == "downloading" || j.state == "importing") return true;
    return false;
}

void saveJobs() {
    // Held through the write as well, so an older snapshot cannot overwrite a newer one.
    std::lock_guard save(saveLock);
    std::string text;
    {
        std::lock_guard lock(stateLock());
        text = json::encodeIndented(jobList);
    }
    const std::string path = settings().data + "/jobs.json";
    if (auto r = files::writeWhole(path, text); !r) logf("save {}", r.error().message);
}

}  // namespace groovance::jobs
