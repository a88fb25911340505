// CPU time of one watcher pass: 1,000 jobs, some of them importing with a hand-off folder that
// holds an audio file, and a beets log of 10 MB that says nothing about them (so every importing
// job reads the log and waits). Figures: the steady state (log already indexed), the first pass
// (log indexed from scratch), and a pass after 100 KB more log; and how they grow with the number
// of importing jobs and the log's size. The steady figures carry the min, median and max CPU time
// of single passes.
//
//     build/bench/watcher_bench
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/core/settings.h"
#include "server/imports/jobs.h"
#include "server/imports/watcher.h"
#include "server/music/libraries.h"
#include "server/state/state.h"

namespace {

namespace fs = std::filesystem;
using namespace groovance;

constexpr int kJobs = 1000;

std::string root;

std::string logPath() { return root + "/beets.log"; }

// Lines of the length beets writes, about folders that are no job's.
std::string logLines(std::size_t bytes, std::size_t& n) {
    std::string out;
    out.reserve(bytes + 200);
    static const char* words[] = {"import", "skip", "duplicate-skip", "asis"};
    while (out.size() < bytes) {
        out += words[n % 4];
        out += " /home/owner/Music/Groovance/queue/ready/Some Artist " + std::to_string(n) + " - Some Album Title (";
        out += std::to_string(100000 + n) + ")\n";
        ++n;
    }
    return out;
}

std::size_t written = 0;

void writeLog(std::size_t bytes) {
    written = 0;
    std::ofstream(logPath() + ".new", std::ios::binary) << logLines(bytes, written);
    fs::rename(logPath() + ".new", logPath());  // a new inode: indexed from scratch
}

// The library, and 1,000 jobs of which `importing` wait in the ready queue with one audio file.
void setUp(int importing) {
    if (root.empty()) {
        root = (fs::temp_directory_path() / "watcher_bench.XXXXXX").string();
        if (!::mkdtemp(root.data())) std::abort();
        settings().data = root + "/data";
        settings().staging = root + "/staging";
        fs::create_directories(settings().data);
        fs::create_directories(root + "/music/Artist");
        std::string libs = R"({"Libraries": {"main": {"name": "Main", "music": ")" + root + R"(/music", "beetsLog": ")" +
                           logPath() + R"(")";
        for (std::string q : {"ready", "asis", "fill", "copy", "add"}) {
            fs::create_directories(root + "/q/" + q);
            libs += ", \"" + q + "\": \"" + root + "/q/" + q + "\"";
        }
        std::ofstream(root + "/libraries.json") << libs << "}}}";
        if (!libraries::loadLibraries(root + "/libraries.json")) std::abort();
    }
    fs::remove_all(root + "/q/ready");
    fs::create_directories(root + "/q/ready");
    std::lock_guard lock(state::stateLock());
    jobs::list().clear();
    for (int i = 0; i < kJobs; ++i) {
        auto j = std::make_shared<jobs::Job>();
        j->id = "job" + std::to_string(i);
        j->kind = "album";
        j->lib = "main";
        j->artist = "Artist";
        j->title = "Album " + std::to_string(i);
        j->meta = catalogue::Meta{.album = j->title, .albumartist = "Artist"};
        for (int t = 0; t < 12; ++t) j->meta->tracks.push_back({.n = t + 1, .title = "A song title of ordinary length"});
        if (i < importing) {
            j->state = "importing";
            j->readyDir = "Artist - Album " + std::to_string(i) + " (" + j->id + ")";
            j->readyAt = state::now();
            j->logFrom = 1000;
            fs::create_directories(root + "/q/ready/" + j->readyDir);
            std::ofstream(root + "/q/ready/" + j->readyDir + "/01 Song.flac") << "x";
        } else {
            j->state = "in_library";
        }
        jobs::list().push_back(j);
    }
}

// This thread's CPU time in microseconds.
double cpuMicros() {
    struct timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Besides the mean, the spread of single passes: min, median and max CPU time of one pass.
void steady(benchmark::State& state) {
    setUp(static_cast<int>(state.range(0)));
    writeLog(static_cast<std::size_t>(state.range(1)) << 20);
    watcher::pass();  // indexes the log
    std::vector<double> each;
    for (auto _ : state) {
        const double from = cpuMicros();
        watcher::pass();
        each.push_back(cpuMicros() - from);
    }
    std::sort(each.begin(), each.end());
    if (!each.empty()) {
        state.counters["min_us"] = each.front();
        state.counters["median_us"] = each[each.size() / 2];
        state.counters["max_us"] = each.back();
    }
    state.SetLabel(std::to_string(state.range(0)) + " importing, " + std::to_string(state.range(1)) + " MB log");
}
BENCHMARK(steady)->Args({100, 10})->Args({10, 10})->Args({1000, 10})->Args({100, 1})->Unit(benchmark::kMicrosecond);

void firstPass(benchmark::State& state) {
    setUp(100);
    for (auto _ : state) {
        state.PauseTiming();
        writeLog(static_cast<std::size_t>(state.range(0)) << 20);
        state.ResumeTiming();
        watcher::pass();
    }
    state.SetLabel("100 importing, " + std::to_string(state.range(0)) + " MB log, new file");
}
BENCHMARK(firstPass)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

void after100KB(benchmark::State& state) {
    setUp(100);
    writeLog(10 << 20);
    watcher::pass();
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(logPath(), std::ios::binary | std::ios::app) << logLines(100 << 10, written);
        state.ResumeTiming();
        watcher::pass();
    }
    state.SetLabel("100 importing, 10 MB log growing 100 KB per pass");
}
BENCHMARK(after100KB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!root.empty()) fs::remove_all(root);
    return 0;
}
