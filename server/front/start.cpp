#include "server/front/start.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/serve.h"
#include "server/core/settings.h"
#include "server/deletions/deleted_imports.h"
#include "server/deletions/deletes.h"
#include "server/deletions/removal.h"
#include "server/front/front.h"
#include "server/imports/jobs.h"
#include "server/imports/watcher.h"
#include "server/music/libraries.h"
#include "server/people/wishes.h"

namespace groovance::start {

namespace {

// Fatal errors go to standard error only, never into the log file.
Error fatal(const Error& e) {
    std::fprintf(stderr, "%s%s\n", localStamp().c_str(), e.message.c_str());
    return e;
}

Result<std::string> required(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        std::fprintf(stderr, "%s is not set: start Groovance with run.py\n", name);
        return failure(std::string(name) + " is not set");
    }
    return std::string(v);
}

std::string optional(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

void rotateLog() {
    const std::string log = logFile();
    auto size = files::fileSize(log);
    if (size && *size > 2000000) (void)files::renameFile(log, log + ".1");  // best effort, once per start
}

Result<> makeFolders() {
    auto& s = settings();
    // The data folder too: without it the jobs and the log would have nowhere to go.
    TRY(files::makeDirs(s.data));
    TRY(files::makeDirs(s.staging));
    TRY(files::makeDirs(s.inbox));
    for (const auto& l : libraries::libraryList()) {
        if (!l.apple) TRY(files::makeDirs(l.music));
        for (const std::string* folder : {&l.ready, &l.asis, &l.fill, &l.copy, &l.add}) TRY(files::makeDirs(*folder));
    }
    return {};
}

// Blocks the stop signals in every thread so that one waiter can take them.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void reindexEvery600Seconds() {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(600));
            libraries::indexLibrary();
        }
    }).detach();
}

}  // namespace

Result<int> run() {
    auto& s = settings();
    readServiceSettings();
    // Every connection costs a descriptor: take all the system allows this process.
    http::raiseDescriptorLimit();
    // Every thread started from here on inherits the blocked stop signals; the waiter takes them.
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // 1. The environment, in this order; the first missing variable stops the start.
    s.code = TRY(required("GROOVANCE_CODE"));
    s.data = TRY(required("GROOVANCE_DATA"));
    s.queue = TRY(required("GROOVANCE_QUEUE"));
    s.inbox = TRY(required("GROOVANCE_INBOX"));
    s.staging = s.queue + "/staging";
    s.python = TRY(required("GROOVANCE_PYTHON"));
    s.navidromeURL = TRY(required("NAVIDROME_URL"));
    s.navidromeDB = TRY(required("NAVIDROME_DB"));
    s.beetsLock = TRY(required("BEETS_LOCK"));

    // 2. The log is rotated here only.
    rotateLog();

    // 3. The libraries file.
    s.libraries = TRY(required("GROOVANCE_LIBRARIES"));
    if (auto r = libraries::loadLibraries(s.libraries); !r) return std::unexpected(fatal(r.error()));

    // 4. Folders.
    if (auto r = makeFolders(); !r) return std::unexpected(fatal(r.error()));

    // 5-8. Restored state: the jobs (interrupted uploads fail, a hand-off cut off between its save
    // and its move is completed from the staging folder) and the wishes. Then nothing in the
    // staging folder survives a restart.
    jobs::restoreJobs();
    files::clearFolder(s.staging);
    wishes::restoreWishes();
    // 9. Delete requests, then the library index and the jobs brought up to date with deletions.
    deletes::loadDeletes();
    deletes::libraryChanged();

    // 10. Background tasks.
    watcher::watch();
    deletes::runDeletes();
    reindexEvery600Seconds();
    jobs::startSaver();

    // 11. Stop signals: one waiter saves the jobs and ends the process.
    std::thread([set] {
        int signal = 0;
        sigwait(&set, &signal);
        jobs::saveJobs();
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();
    ::signal(SIGPIPE, SIG_IGN);

    // 12-14. Listen and serve.
    s.host = optional("GROOVANCE_HOST", "127.0.0.1");
    s.port = optional("GROOVANCE_PORT", "5040");
    auto handler = front::handler();
    if (!handler) return std::unexpected(fatal(handler.error()));
    auto listener = http::listen(s.host, s.port);
    if (!listener) {
        logf("{}", listener.error().message);
        return std::unexpected(listener.error());
    }
    logf("Groovance on {}", http::listenAddress(s.host, s.port));
    auto served = http::serve(**listener, std::move(*handler));
    if (!served) return std::unexpected(fatal(served.error()));
    return std::unexpected(fatal(Error{.message = "serving ended"}));
}

}  // namespace groovance::start
