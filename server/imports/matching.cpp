#include "server/imports/matching.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "server/core/settings.h"
#include "server/imports/uploads.h"
#include "server/music/libraries.h"
#include "server/state/state.h"

extern char** environ;

namespace groovance::matching {

namespace {

using jobs::Job;
using jobs::Match;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kMatcherLimit = std::chrono::minutes(10);
constexpr std::size_t kMaxOut = 8u << 20;   // an album's answer is a few kilobytes
constexpr std::size_t kKeepErr = 64u << 10;  // only the last line is ever shown

// A descriptor closed on every way out.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

[[nodiscard]] Result<> makePipe(Fd& readEnd, Fd& writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(files::osError("pipe", "", errno));
    readEnd.fd = p[0];
    writeEnd.fd = p[1];
    return {};
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The whole process group: a matcher's own children die with it.
void killGroup(pid_t pid) {
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

int reap(pid_t pid, int options, bool& done) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, options);
        if (r < 0 && errno == EINTR) continue;
        done = r == pid || r < 0;  // < 0: nothing left to reap
        return status;
    }
}

std::string lastLine(std::string_view err) {
    std::string_view t = text::trimSpace(err);
    if (auto nl = t.find_last_of('\n'); nl != std::string_view::npos) t = text::trimSpace(t.substr(nl + 1));
    return text::valid(t);
}

std::string limitText(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    if (ms % 60000 == 0) return ms == 60000 ? "1 minute" : fmt::format("{} minutes", ms / 60000);
    return fmt::format("{} ms", ms);
}

Error cannotRead(std::string_view why) { return Error{.message = "Could not read the files: " + std::string(why)}; }

// The matcher's answer to "match".
struct MatchAnswer {
    std::vector<Match> files;
    std::vector<std::string> left;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("files", &MatchAnswer::files), json::field("left", &MatchAnswer::left)};
    }
};

// The matcher's input: the wanted tracks, each its MetaTrack with "i" first.
std::string matcherInput(const Job& job) {
    const std::vector<catalogue::MetaTrack> none;
    const auto& tracks = job.meta ? job.meta->tracks : none;
    json::Value in = json::Value::object();
    in["total"] = tracks.size();
    json::Value list = json::Value::array();
    for (std::int64_t p : job.want) {
        if (p < 0 || p >= static_cast<std::int64_t>(tracks.size())) continue;
        json::Value t = json::Value::object();
        t["i"] = p;
        const json::Value track = json::toValue(tracks[static_cast<std::size_t>(p)]);
        for (const auto& [k, v] : track.items()) t[k] = v;
        list.push_back(std::move(t));
    }
    in["tracks"] = std::move(list);
    return json::dump(in);
}

// A name the matcher gave must be a plain file name of a regular file in the stage folder: it is
// deleted or handed on by that name, so nothing may reach outside the folder.
bool plainFileIn(const std::string& folder, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    struct stat st {};
    return ::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The answer's promises the server relies on. A file matched twice would be filed twice (or
// fight itself for one path), and a matched file also left out would be deleted: both refused.
Result<> checkAnswer(const MatchAnswer& a, const Job& job) {
    const std::string stage = job.stage();
    const std::size_t total = job.meta ? job.meta->tracks.size() : 0;
    std::set<std::string> matched;
    for (const Match& m : a.files) {
        if (!plainFileIn(stage, m.file))
            return std::unexpected(cannotRead("the matcher named a file that is not one of them: " + m.file));
        if (m.i < 0 || static_cast<std::size_t>(m.i) >= total)
            return std::unexpected(cannotRead(fmt::format("the matcher named song {} of an album of {}", m.i, total)));
        if (!matched.insert(m.file).second)
            return std::unexpected(cannotRead("the matcher matched " + m.file + " twice"));
    }
    for (const std::string& name : a.left) {
        if (!plainFileIn(stage, name))
            return std::unexpected(cannotRead("the matcher named a file that is not one of them: " + name));
        if (matched.contains(name))
            return std::unexpected(cannotRead("the matcher both matched and left out " + name));
    }
    return {};
}

std::string songCount(std::int64_t n) { return n == 1 ? "the song" : fmt::format("{} songs", n); }

}  // namespace

Result<Ran> runWithin(const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds limit) {
    if (argv.empty()) return failure("spawn: no program");
    Fd inR, inW, outR, outW, errR, errW;
    TRY(makePipe(inR, inW));
    TRY(makePipe(outR, outW));
    TRY(makePipe(errR, errW));

    posix_spawn_file_actions_t acts;
    posix_spawn_file_actions_init(&acts);
    posix_spawn_file_actions_adddup2(&acts, inR.fd, 0);
    posix_spawn_file_actions_adddup2(&acts, outW.fd, 1);
    posix_spawn_file_actions_adddup2(&acts, errW.fd, 2);
    // The server's sockets and files are not the child's business.
    posix_spawn_file_actions_addclosefrom_np(&acts, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, s);
    // The server blocks its stop signals and ignores SIGPIPE; the child starts plain. Its own
    // process group lets the time limit end everything it started.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // A bare name is looked up in PATH, as a shell would.
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &acts, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&acts);
    posix_spawnattr_destroy(&attr);
    inR.close();
    outW.close();
    errW.close();
    if (rc != 0) return std::unexpected(files::osError("spawn", argv[0], rc));

    // Writing to a matcher that has already gone must not stop the server: SIGPIPE is ignored by
    // the server at start, and done here too for other callers (tests).
    static const bool pipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)pipeIgnored;

    nonBlocking(inW.fd);
    nonBlocking(outR.fd);
    nonBlocking(errR.fd);
    Ran ran;
    std::size_t written = 0;
    if (input.empty()) inW.close();
    const auto deadline = Clock::now() + limit;
    bool killed = false;
    char buf[65536];
    while (outR.fd >= 0 || errR.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ran.overTime = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        int inAt = -1, outAt = -1, errAt = -1;
        if (inW.fd >= 0) fds[inAt = n++] = {inW.fd, POLLOUT, 0};
        if (outR.fd >= 0) fds[outAt = n++] = {outR.fd, POLLIN, 0};
        if (errR.fd >= 0) fds[errAt = n++] = {errR.fd, POLLIN, 0};
        int got = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 1000)));
        if (got < 0 && errno != EINTR) break;
        if (got <= 0) continue;
        if (inAt >= 0 && fds[inAt].revents) {
            ssize_t w = ::write(inW.fd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A child that stops reading (EPIPE) simply gets no more input.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) inW.close();
        }
        if (outAt >= 0 && fds[outAt].revents) {
            ssize_t r = ::read(outR.fd, buf, sizeof buf);
            if (r > 0) ran.out.append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EAGAIN && errno != EINTR)) outR.close();
            if (ran.out.size() > kMaxOut) {
                ran.overSize = true;
                break;
            }
        }
        if (errAt >= 0 && fds[errAt].revents) {
            ssize_t r = ::read(errR.fd, buf, sizeof buf);
            if (r > 0) {
                ran.err.append(buf, static_cast<std::size_t>(r));
                if (ran.err.size() > 2 * kKeepErr) ran.err.erase(0, ran.err.size() - kKeepErr);
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                errR.close();
            }
        }
    }
    inW.close();
    outR.close();
    errR.close();
    if (ran.overTime || ran.overSize) {
        killGroup(pid);
        killed = true;
    }
    bool done = false;
    if (!killed) {
        // Both outputs closed; the child may still linger, but never past the limit.
        for (;;) {
            ran.status = reap(pid, WNOHANG, done);
            if (done) break;
            if (Clock::now() >= deadline) {
                ran.overTime = true;
                killGroup(pid);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!done) ran.status = reap(pid, 0, done);
    if (ran.err.size() > kKeepErr) ran.err.erase(0, ran.err.size() - kKeepErr);
    return ran;
}

Error unreadable(const Ran& run, std::string_view why) {
    std::string line = lastLine(run.err);
    return cannotRead(line.empty() ? why : line);
}

Result<Ran> runMatcher(std::string_view input, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {settings().python, settings().code + "/import/match.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = runWithin(argv, input, kMatcherLimit);
    if (!ran) return std::unexpected(cannotRead(ran.error().message));
    // The limit and the size cap are the real reasons, whatever the matcher printed meanwhile.
    if (ran->overTime)
        return std::unexpected(cannotRead("the matcher took more than " + limitText(kMatcherLimit) + " and was stopped"));
    if (ran->overSize) return std::unexpected(cannotRead("the matcher's answer is too large"));
    if (WIFSIGNALED(ran->status))
        return std::unexpected(unreadable(*ran, fmt::format("the matcher was stopped by signal {}", WTERMSIG(ran->status))));
    if (!WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0)
        return std::unexpected(unreadable(*ran, fmt::format("the matcher ended with exit status {}", WEXITSTATUS(ran->status))));
    return ran;
}

json::Value crateFiles(const Job& job) {
    const std::vector<catalogue::MetaTrack> none;
    const auto& tracks = job.meta ? job.meta->tracks : none;
    json::Value out = json::Value::array();
    for (const Match& m : job.map) {
        json::Value f = json::Value::object();
        f["file"] = m.file;
        if (m.i >= 0 && static_cast<std::size_t>(m.i) < tracks.size()) {
            const json::Value track = json::toValue(tracks[static_cast<std::size_t>(m.i)]);
            for (const auto& [k, v] : track.items()) f[k] = v;
        }
        f["total"] = tracks.size();
        out.push_back(std::move(f));
    }
    return out;
}

Result<> writeCrate(const Job& job, const std::string& folder, CrateForm form) {
    json::Value crate = json::Value::object();
    if (form == CrateForm::asIs) {
        crate = json::toValue(job.meta.value_or(catalogue::Meta{}));
    } else {
        crate["libDir"] = job.libDir ? json::Value(*job.libDir) : json::Value(nullptr);
        crate["cover"] = job.cover.empty() ? json::Value(nullptr) : json::Value(job.cover);
    }
    crate["trust"] = true;
    crate["files"] = crateFiles(job);
    return files::writeWhole(folder + "/crate.json", json::dumpIndented(crate));
}

Result<> matchJob(const std::shared_ptr<Job>& live, Job job) {
    MatchAnswer answer;
    TRY(matcher(answer, matcherInput(job), {"match", job.stage()}));
    if (answer.files.empty()) return failure("None of these files match the songs on this album");
    TRY(checkAnswer(answer, job));
    for (const std::string& name : answer.left) (void)files::remove(job.stage() + "/" + name);  // a stray may stay

    job.map = answer.files;
    job.left = answer.left;
    job.matched = static_cast<std::int64_t>(job.map.size());
    job.byOrder = std::count_if(job.map.begin(), job.map.end(), [](const Match& m) { return m.how == "order"; });
    // The id is added after the cut, so it always survives; the cut keeps the whole name within
    // what one file name holds.
    const std::string suffix = " (" + job.id + ")";
    const std::size_t room = text::kNameBytes > suffix.size() ? text::kNameBytes - suffix.size() : 0;
    job.readyDir = std::string(text::firstBytes(text::folderName(job.artist + " - " + job.title), room)) + suffix;
    if (job.kind == "fill") TRY(writeCrate(job, job.stage(), CrateForm::fill));
    const std::string& beetsLog = job.library().beetsLog;
    if (!beetsLog.empty())
        if (auto size = files::fileSize(beetsLog)) job.logFrom = *size;
    // The job says "importing" in "jobs.json" before its folder shows in the queue. `matching`
    // stays set until finishJob ends, so the watcher does not judge the job before the move.
    TRY(jobs::handOff(
        live,
        [&](Job& j) {
            j.map = job.map;
            j.left = job.left;
            j.matched = job.matched;
            j.byOrder = job.byOrder;
            j.readyDir = job.readyDir;
            j.logFrom = job.logFrom;
            j.state = "importing";
            j.progress = 1;
            j.readyAt = state::now();
            j.note = job.kind == "fill" ? "Adding " + songCount(job.matched) + " to the album…"
                                        : "Tagging, adding artwork and converting to 256k MP3…";
        },
        [&] { return files::renameFile(job.stage(), job.queue()); }));
    logf("import: {} {} matched, {} left out", job.readyDir, job.matched, job.left.size());
    return {};
}

Result<Job> finishJob(const std::shared_ptr<Job>& live) {
    Job copy;
    {
        std::lock_guard lock(state::stateLock());
        if (live->matching) return fail(409, "Already matching these files");
        live->matching = true;
        live->note = "Matching your files to the songs…";
        copy = *live;
    }
    jobs::saveSoon();
    auto matched = matchJob(live, copy);
    if (!matched) (void)files::removeAll(copy.stage());  // the user starts the album again
    return jobs::change(live, [&](Job& j) {
        j.matching = false;
        if (!matched) {
            j.state = "failed";
            j.note = matched.error().message;
        }
    });
}

std::string someOf(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > 3) out += fmt::format(" and {} more", names.size() - 3);
    return out;
}

std::string leftNote(const Job& job) {
    std::string out;
    if (!job.left.empty()) out += " · left out: " + someOf(job.left);
    if (job.byOrder >= 1)
        out += " · " + (job.byOrder == 1 ? std::string("1 song") : fmt::format("{} songs", job.byOrder)) +
               " matched by order only, worth a check";
    return out;
}

}  // namespace groovance::matching
