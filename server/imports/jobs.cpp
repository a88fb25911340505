#include "server/imports/jobs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "server/core/settings.h"
#include "server/music/libraries.h"

namespace groovance::jobs {

namespace {

JobList jobList;
std::atomic<std::uint64_t> saves{0};

// The jobs-changed signal: room for one pending notice. Never destroyed: the saver thread waits
// on it until the process ends, and destroying a waited-on condition variable blocks the exit.
struct Notice {
    std::mutex lock;
    std::condition_variable arrived;
    bool pending = false;
};
Notice& notice() {
    static Notice& n = *new Notice;
    return n;
}

}  // namespace

JobList& list() { return jobList; }

std::string Job::stage() const { return settings().staging + "/" + id; }

const Library& Job::library() const {
    const Library* l = libraries::libNamed(lib);
    return l ? *l : libraries::mainLibrary();
}

std::string Job::queue() const {
    const Library& l = library();
    const std::string& folder = kind == "add" ? l.add : kind == "fill" ? l.fill : fallback ? l.asis : l.ready;
    return folder + "/" + readyDir;
}

Job Job::publicView() const {
    Job v = *this;
    v.meta.reset();
    v.map.clear();
    return v;
}

Job change(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& edit) {
    std::lock_guard lock(state::stateLock());
    edit(*job);
    saveSoon();
    return *job;
}

void saveSoon() {
    Notice& n = notice();
    {
        std::lock_guard hold(n.lock);
        n.pending = true;
    }
    n.arrived.notify_one();
}

Result<> saveNow() {
    std::lock_guard save(state::saveLock());
    std::string text;
    {
        std::lock_guard lock(state::stateLock());
        json::Value all = json::Value::array();
        for (const auto& job : jobList) all.push_back(json::toValue(*job));
        text = json::dumpIndented(all);
    }
    saves.fetch_add(1, std::memory_order_relaxed);
    auto r = files::writeWhole(settings().data + "/jobs.json", text);
    if (!r) logf("save {}", r.error().message);
    return r;
}

void saveJobs() { (void)saveNow(); }  // logged by saveNow; the list in memory stays as it is

std::uint64_t saveCount() { return saves.load(std::memory_order_relaxed); }

void startSaver() {
    std::thread([] {
        Notice& n = notice();
        for (;;) {
            {
                std::unique_lock hold(n.lock);
                n.arrived.wait(hold, [&n] { return n.pending; });
                n.pending = false;
            }
            // A burst of changes within this pause costs this one write (or one more).
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            {
                std::lock_guard hold(n.lock);
                n.pending = false;
            }
            saveJobs();
        }
    }).detach();
}

bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Result<> dropFiles(const Job& job) {
    std::string failed;
    if (plainName(job.id))
        if (auto r = files::removeAll(job.stage()); !r) failed = r.error().message;
    if (plainName(job.readyDir)) {
        if (auto r = files::removeAll(job.queue()); !r) failed += (failed.empty() ? "" : "\n") + r.error().message;
    }
    if (!failed.empty()) return failure(failed);
    return {};
}

Result<Job> handOff(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& edit,
                    const std::function<Result<>()>& move) {
    Job before;
    {
        std::lock_guard lock(state::stateLock());
        before = *job;
        edit(*job);
    }
    // Saved first: a stop after the move then finds the job where its files are, and a stop before
    // it finds a hand-off that restoreJobs completes.
    auto done = saveNow();
    if (done) done = move();
    std::lock_guard lock(state::stateLock());
    if (!done) {
        *job = std::move(before);
        saveSoon();
        return std::unexpected(done.error());
    }
    return *job;
}

namespace {

// A hand-off saved before its move: when the files still lie where they were moved from, the stop
// came between the two steps, and the move is made now. True when the record changed.
bool completeHandOff(Job& j) {
    if (j.state != "importing" || !plainName(j.id) || !plainName(j.readyDir)) return false;
    const std::string to = j.queue();
    if (files::lexists(to)) return false;
    // A fallback moves the folder on from the ready queue; every other hand-off from the stage.
    const bool fallback = j.fallback && j.kind != "add" && j.kind != "fill";
    const std::string from = fallback ? j.library().ready + "/" + j.readyDir : j.stage();
    if (!files::lexists(from)) return false;  // the import side has taken the files
    auto moved = files::renameFile(from, to);
    if (moved) return false;
    logf("import: {}", moved.error().message);
    if (fallback) {
        // Still in the ready queue: the watcher falls back again from there.
        j.fallback = false;
        j.note = "Tagging, adding artwork and converting to 256k MP3…";
    } else {
        // The staging folder is emptied next: the files are gone.
        j.state = "failed";
        j.note = "Interrupted: import the files again";
        j.readyDir.clear();
    }
    return true;
}

// An add job whose outcome was saved just before a stop may still have its folder in the add
// queue: the songs were filed (or none was audio), so the folder goes now. A failed batch keeps
// its originals for the owner.
void dropFinishedAdd(const Job& j) {
    if (j.kind != "add" || (j.state != "in_library" && j.state != "failed") || !plainName(j.readyDir)) return;
    const std::string folder = j.queue();
    if (!files::lexists(folder + "/result.json")) return;
    if (auto r = files::removeAll(folder); !r) logf("import: {}", r.error().message);
}

}  // namespace

void restoreJobs() {
    std::vector<Job> restored;
    const state::Restored how = state::restoreFile(settings().data + "/jobs.json", restored);
    JobList fresh;
    bool changed = false;
    for (Job& j : restored) {
        // An element that was no job at all (edited by hand) leaves nothing to show or remove.
        if (j.id.empty()) continue;
        if (j.state == "downloading") {
            j.state = "failed";
            j.note = "Interrupted: import the files again";
        }
        if (completeHandOff(j)) changed = true;
        dropFinishedAdd(j);
        fresh.push_back(std::make_shared<Job>(std::move(j)));
    }
    {
        std::lock_guard lock(state::stateLock());
        jobList = std::move(fresh);
    }
    // The file was set aside: without a new one the next start would lose every job kept here.
    if (how == state::Restored::partly || changed) saveJobs();
}

bool anyWorking() {
    std::lock_guard lock(state::stateLock());
    for (const auto& j : jobList)
        if (j->active()) return true;
    return false;
}

Result<Answer> jobsRoute(Call& c) {
    std::vector<Job> shown;
    {
        std::lock_guard lock(state::stateLock());
        for (const auto& j : jobList) {
            if (shown.size() == 100) break;
            if (&j->library() == c.l) shown.push_back(j->publicView());
        }
    }
    return Answer(shown);
}

Result<Answer> removeJobRoute(Call& c) {
    const std::string& id = c.path[1];
    std::vector<Job> removed;
    {
        std::lock_guard lock(state::stateLock());
        JobList kept;
        kept.reserve(jobList.size());
        for (const auto& j : jobList) {
            if (j->id == id && &j->library() == c.l && !j->active()) removed.push_back(*j);
            else kept.push_back(j);
        }
        jobList = std::move(kept);
    }
    saveSoon();
    for (const Job& j : removed) TRY(dropFiles(j));
    struct Done {
        bool ok = true;
        static constexpr auto jsonFields() { return std::tuple{json::field("ok", &Done::ok)}; }
    };
    return Answer(Done{});
}

}  // namespace groovance::jobs
