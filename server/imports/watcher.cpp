#include "server/imports/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "server/imports/adds.h"
#include "server/imports/inbox.h"
#include "server/imports/matching.h"
#include "server/music/holdings.h"
#include "server/music/libraries.h"
#include "server/state/state.h"

namespace groovance::watcher {

namespace {

using jobs::Job;

constexpr std::int64_t kArrivalLimit = 30 * 60 * 1000;     // a stalled upload or copy
constexpr std::int64_t kImportLimit = 2 * 60 * 60 * 1000;  // the import side never finished
constexpr std::int64_t kEmptyHandOffAge = 60 * 1000;       // a hand-off folder left without audio
constexpr std::size_t kCheckBytes = 64;                    // compared to tell a rewritten log

// ---- the beets log, parsed once and then read on as it grows ----

// Within one pass the log and each music folder are looked at once, by the first job that needs
// them; what they said holds for the pass's other jobs (lines written meanwhile count at the next
// pass, 2 seconds later). Outside a pass (0) every call looks again.
thread_local std::uint64_t currentPass = 0;
std::atomic<std::uint64_t> passes{0};
thread_local std::map<std::string, bool> musicSeen;

// What beets said about each folder, with the byte offset of the line that said it.
struct LogIndex {
    std::uint64_t seenIn = 0;          // the pass that last looked at the file
    bool present = false;              // the log could be opened then
    std::int64_t size = 0;             // its size then
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t parsedTo = 0;         // end of the last complete line parsed
    std::string head;                  // the first bytes of the log
    std::string before;                // the bytes just before parsedTo
    std::string tail;                  // the incomplete last line, from parsedTo on
    std::vector<std::int64_t> starts;  // start of every complete line, ascending
    std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::string>>> said;
};

std::mutex logLock;
std::map<std::string, LogIndex> logs;

// One line: the word before the first space and the rest, both in form NFC. False for a line
// without a space.
bool splitLine(std::string_view line, std::string& word, std::string& rest) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return false;
    word = text::nfc(line.substr(0, space));
    rest = text::nfc(line.substr(space + 1));
    return true;
}

// Every word of the lines in `text` whose rest is `folder` (NFC).
void wordsIn(std::string_view text, const std::string& folder, std::set<std::string>& out) {
    std::string word, rest;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (splitLine(text.substr(0, end), word, rest) && rest == folder) out.insert(word);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// Reads [from, to) of the open file; false on a short read, with what was read kept.
bool readAt(int fd, std::int64_t from, std::int64_t to, std::string& out) {
    out.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, to - from)), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + static_cast<std::int64_t>(got)));
        if (n <= 0) {
            out.resize(got);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool sameBytes(int fd, std::int64_t at, const std::string& expected) {
    std::string got;
    return readAt(fd, at, at + static_cast<std::int64_t>(expected.size()), got) && got == expected;
}

// Brings the index up to the open log. A log with a new inode, shorter than what was parsed, or
// whose first bytes or bytes just before the parsed end changed was rewritten: it is parsed anew.
// (Size and modification time cannot tell: a rewrite of the same size within one clock tick keeps
// both.) Only the bytes after the parsed end are read, so a pass costs the log's new lines.
void refresh(LogIndex& idx, int fd, const struct stat& st) {
    const std::int64_t size = st.st_size;
    const bool sameFile = idx.dev == st.st_dev && idx.ino == st.st_ino;
    const bool fresh = !sameFile || size < idx.parsedTo || !sameBytes(fd, 0, idx.head) ||
                       !sameBytes(fd, idx.parsedTo - static_cast<std::int64_t>(idx.before.size()), idx.before);
    if (fresh) idx = LogIndex{.dev = st.st_dev, .ino = st.st_ino};

    std::string chunk;
    (void)readAt(fd, idx.parsedTo, size, chunk);  // a short read leaves the rest for the next call
    const auto lastBreak = chunk.rfind('\n');
    const std::size_t complete = lastBreak == std::string::npos ? 0 : lastBreak + 1;
    std::string word, rest;
    for (std::size_t at = 0; at < complete;) {
        const std::size_t end = chunk.find('\n', at);
        const std::int64_t start = idx.parsedTo + static_cast<std::int64_t>(at);
        idx.starts.push_back(start);
        if (splitLine(std::string_view(chunk).substr(at, end - at), word, rest))
            idx.said[rest].emplace_back(start, word);
        at = end + 1;
    }
    if (complete > 0) {
        idx.parsedTo += static_cast<std::int64_t>(complete);
        const std::size_t keep = std::min(complete, kCheckBytes);
        idx.before = chunk.substr(complete - keep, keep);
        if (idx.head.size() < kCheckBytes)
            (void)readAt(fd, 0, std::min<std::int64_t>(idx.parsedTo, kCheckBytes), idx.head);  // short: checked next time
    }
    idx.tail = chunk.substr(complete);
}

// ---- small helpers ----

bool musicReadable(const Library& library) {
    if (currentPass == 0) return files::canList(library.music);
    auto [it, fresh] = musicSeen.try_emplace(library.music, false);
    if (fresh) it->second = files::canList(library.music);
    return it->second;
}

// A hand-off folder or job id is one path element of our own making. Anything else (a hand-edited
// jobs.json) must not lead the watcher to move or remove a queue folder itself or what lies above.
using jobs::plainName;

// dropFiles, which leaves alone the parts of the job that are no plain names.
void dropOwnFiles(const Job& job) {
    if (auto r = jobs::dropFiles(job); !r) logf("import: {}", r.error().message);
}

// Applies an outcome of an album or fill job and logs it.
Job outcome(const std::shared_ptr<Job>& live, const std::string& state, const std::string& note) {
    Job after = jobs::change(live, [&](Job& j) {
        j.state = state;
        j.note = note;
        j.doneAt = state::now();
    });
    logf("{}: {} - {}", state, after.readyDir, note);
    return after;
}

std::string songs(std::int64_t n) { return n == 1 ? "the song" : fmt::format("{} songs", n); }

// Q is gone: the import side took the files. Counts what reached the album folder.
void judgeArrival(const std::shared_ptr<Job>& live, const Job& job, const Library& library) {
    libraries::indexLibrary();
    std::vector<std::string> titles;
    if (job.meta)
        for (const auto& t : job.meta->tracks) titles.push_back(t.title);
    std::int64_t reached = job.matched;
    if (auto held = holdings::albumTracks(job.artist, job.title, titles, library)) {
        reached = 0;
        for (const auto& m : job.map)
            if (m.i >= 0 && static_cast<std::size_t>(m.i) < held->State.size() && held->State[m.i] == "have") ++reached;
    }
    if (reached >= job.matched) {
        const std::string note = job.kind == "fill" ? "Added " + songs(reached) + " to the album" + matching::leftNote(job)
                                                    : "In your library" + matching::leftNote(job);
        inbox::inboxDone(outcome(live, "in_library", note));
    } else {
        outcome(live, "needs_review",
                fmt::format("Only {} of {} songs reached the library", reached, job.matched) + matching::leftNote(job));
    }
}

// Beets would not tag it: hand it to the as-is queue with a crate made from the catalogue.
void fallBack(const std::shared_ptr<Job>& live, const Job& job, const std::string& q, const Library& library) {
    const std::string to = library.asis + "/" + job.readyDir;
    auto wrote = matching::writeCrate(job, q, matching::CrateForm::asIs);
    // Tried even when the crate could not be written, as the files must reach the as-is queue. The
    // job says "fallback" in "jobs.json" before the files show there: left pointing at Q, a restart
    // would find Q gone and call the import done.
    auto moved = jobs::handOff(
        live,
        [](Job& j) {
            j.fallback = true;
            j.readyAt = state::now();
            j.note = "Tagging from the catalogue, then converting to 256k MP3…";
        },
        [&] { return files::renameFile(q, to); });
    if (!moved) {
        logf("import: {}", wrote ? moved.error().message : wrote.error().message + "\n" + moved.error().message);
        return;  // the job still points at Q: the next pass tries again
    }
    if (!wrote) {
        auto again = matching::writeCrate(job, to, matching::CrateForm::asIs);
        logf("import: {}", again ? wrote.error().message : wrote.error().message + "\n" + again.error().message);
    }
}

void lookAdd(const std::shared_ptr<Job>& live, const Job& job) {
    // addDone reads and removes the hand-off folder: only a plain name keeps it inside the queue.
    if (!plainName(job.readyDir)) return;
    auto result = adds::addDone(live, job);
    if (!result) return;
    Job after = jobs::change(live, [&](Job& j) {
        j.state = result->state;
        j.note = result->note;
        if (result->artist) j.artist = *result->artist;
        if (result->title) j.title = *result->title;
        j.doneAt = state::now();
    });
    logf("{}: {} - {} - {}", after.state, after.artist, after.title, after.note);
    // Saved before the folder goes: a stop in between finds the outcome, not a job whose files
    // look lost. When the save fails the folder stays, and a restart judges the job again by it.
    if (result->dropFolder && jobs::saveNow())
        if (auto r = files::removeAll(job.queue()); !r) logf("add: {}", r.error().message);
    libraries::indexLibrary();
}

// Steps on the hand-off folder; false when the job waits without the 2-hour check this pass.
bool lookHandOff(const std::shared_ptr<Job>& live, const Job& job, const Library& library) {
    const std::string q = job.queue();
    auto listed = files::listDir(q);
    // crate.failed is read only when the listing shows it: one system call less for every job that
    // waits. A folder that cannot be listed may still let the file be read, so it is tried then.
    const bool failed = !listed || std::any_of(listed->begin(), listed->end(),
                                               [](const files::Entry& e) { return e.name == "crate.failed"; });
    Result<std::string> failedText = failed ? files::readFile(q + "/crate.failed") : failure("not there");
    if (failedText) {
        const std::string_view trimmed = text::trimSpace(*failedText);
        const auto lastBreak = trimmed.rfind('\n');
        const std::string_view last = lastBreak == std::string_view::npos ? trimmed : trimmed.substr(lastBreak + 1);
        std::string reason(text::firstChars(last, 160));
        if (reason.empty()) reason = "see the import log";
        outcome(live, "needs_review", "Could not import: " + reason);
        libraries::indexLibrary();
        return false;
    }
    if (!listed) {
        // Gone only when its queue folder can be read: a queue on a drive that is away says nothing.
        if (files::exists(q) || !files::canList(text::parentOf(q))) return false;
        judgeArrival(live, job, library);
        return false;
    }
    const bool audio = std::any_of(listed->begin(), listed->end(),
                                   [](const files::Entry& e) { return libraries::isAudio(e.name); });
    if (!audio) {
        auto about = files::info(q);
        if (about && state::now() - about->modNanos / 1000000 > kEmptyHandOffAge) {
            if (auto r = files::removeAll(q); !r) logf("import: {}", r.error().message);
        }
        return false;
    }
    if (job.kind != "fill" && !job.fallback) {
        const auto said = beetsSaid(library.beetsLog, job.logFrom, q);
        if (said.contains("duplicate-skip") || said.contains("duplicate-keep")) {
            dropOwnFiles(job);
            inbox::inboxDone(outcome(live, "in_library", "Already in your library, so this copy was not added"));
            libraries::indexLibrary();
            return false;
        }
        if (said.contains("skip")) {
            fallBack(live, job, q, library);
            return false;
        }
    }
    return true;
}

void lookImporting(const std::shared_ptr<Job>& live, const Job& job) {
    const Library& library = job.library();
    if (!musicReadable(library)) return;  // the music drive is away: nothing can be judged
    if (job.kind == "add") return lookAdd(live, job);
    if (plainName(job.readyDir) && !lookHandOff(live, job, library)) return;
    if (state::now() - job.readyAt > kImportLimit) {
        outcome(live, "needs_review", "Still not imported after 2 hours: see the import log");
        libraries::indexLibrary();
    }
}

}  // namespace

std::set<std::string> beetsSaid(const std::string& logPath, std::int64_t offset, const std::string& folder) {
    std::set<std::string> out;
    std::lock_guard hold(logLock);
    LogIndex& idx = logs[logPath];
    int fd = -1;
    if (currentPass == 0 || idx.seenIn != currentPass) {
        idx.seenIn = currentPass;
        fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        idx.present = fd >= 0 && ::fstat(fd, &st) == 0;
        if (!idx.present) {
            if (fd >= 0) ::close(fd);
            idx = LogIndex{.seenIn = currentPass};  // a missing log says nothing yet
            return out;
        }
        refresh(idx, fd, st);  // may start the index anew
        idx.seenIn = currentPass;
        idx.present = true;
        idx.size = st.st_size;
    }
    if (!idx.present) return out;
    // A log shorter than the offset was started anew: all of it counts.
    const std::int64_t from = offset > 0 && offset <= idx.size ? offset : 0;
    const std::string wanted = text::nfc(folder);

    if (auto it = idx.said.find(wanted); it != idx.said.end())
        for (const auto& [start, word] : it->second)
            if (start >= from) out.insert(word);
    // A line cut by the offset counts from the offset on, as if the log began there.
    if (from > 0 && from < idx.parsedTo) {
        const auto next = std::upper_bound(idx.starts.begin(), idx.starts.end(), from);
        const std::int64_t start = *(next - 1);  // starts[0] is 0, never above from
        const std::int64_t end = next == idx.starts.end() ? idx.parsedTo : *next;
        if (start < from) {
            if (fd < 0) fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
            std::string cut;
            if (fd >= 0 && readAt(fd, from, end, cut)) wordsIn(cut, wanted, out);
        }
    }
    if (fd >= 0) ::close(fd);
    const std::int64_t tailFrom = std::max<std::int64_t>(0, from - idx.parsedTo);
    if (tailFrom < static_cast<std::int64_t>(idx.tail.size()))
        wordsIn(std::string_view(idx.tail).substr(static_cast<std::size_t>(tailFrom)), wanted, out);
    return out;
}

void look(const std::shared_ptr<Job>& live, const Job& copy) {
    if (copy.matching) return;  // its files are on their way: the folders say nothing yet
    if (copy.state == "downloading") {
        if (state::now() - copy.touched <= kArrivalLimit) return;
        // Decided again on the live record: a finish that began since the copy keeps its files.
        bool ended = false;
        jobs::change(live, [&](Job& j) {
            if (j.state != "downloading" || j.matching || state::now() - j.touched <= kArrivalLimit) return;
            j.state = "failed";
            j.note = "The files stopped arriving";
            ended = true;
        });
        if (ended) dropOwnFiles(copy);
        return;
    }
    if (copy.state == "importing") lookImporting(live, copy);
}

void pass() {
    // Marks this thread as inside a pass until it ends, however it ends.
    struct InPass {
        InPass() {
            currentPass = ++passes;
            musicSeen.clear();
        }
        ~InPass() { currentPass = 0; }
    } inPass;
    jobs::JobList all;
    {
        std::lock_guard lock(state::stateLock());
        all = jobs::list();
    }
    for (const auto& live : all) {
        Job copy;
        {
            std::lock_guard lock(state::stateLock());
            // A job being matched or handed off is judged once that is over.
            if (live->matching || (live->state != "downloading" && live->state != "importing")) continue;
            copy = *live;
        }
        // One job that cannot be judged must not keep the others from theirs.
        try {
            look(live, copy);
        } catch (const std::exception& e) {
            logf("watch {}: {}", copy.id, e.what());
        } catch (...) {
            logf("watch {}: unknown failure", copy.id);
        }
    }
}

void watch() {
    std::thread([] {
        for (;;) {
            try {
                pass();
            } catch (...) {
                logf("watch: pass failed");
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    }).detach();
}

}  // namespace groovance::watcher
