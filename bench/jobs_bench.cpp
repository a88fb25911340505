// How many writes of "jobs.json" a burst of 1,000 job changes costs, and how long the burst takes.
// The saver pauses 300 ms per notice, so the answer should be one or two writes.
//
//     build/bench/jobs_bench [jobs in the list, default 200]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/core/settings.h"
#include "server/imports/jobs.h"
#include "server/music/libraries.h"
#include "server/state/state.h"

using namespace groovance;

// Exit status 2 means the scratch setup failed, 1 that the burst cost no write or more than two,
// and 0 that it cost one or two.
int main(int argc, char** argv) {
    const int listed = argc > 1 ? std::atoi(argv[1]) : 200;
    std::string root = (std::filesystem::temp_directory_path() / "jobs_bench.XXXXXX").string();
    // mkdtemp fills in the X's inside root itself, so the paths below must be built after this
    // call.
    if (!::mkdtemp(root.data())) return 2;
    settings().data = root;
    settings().staging = root + "/staging";
    std::ofstream(root + "/libraries.json") << R"({"Libraries": {"main": {"name": "Main", "music": ")" << root
                                            << R"(/music"}}})";
    if (!libraries::loadLibraries(root + "/libraries.json")) return 2;

    std::shared_ptr<jobs::Job> live;
    {
        // The lock covers filling the shared list and taking live from it, and is released at the
        // end of the block, before the saver starts.
        std::lock_guard lock(state::stateLock());
        for (int i = 0; i < listed; ++i) {
            auto j = std::make_shared<jobs::Job>();
            j->id = state::newID();
            j->kind = "album";
            j->lib = "main";
            j->state = i == 0 ? "downloading" : "in_library";
            j->title = "Album " + std::to_string(i);
            j->songs.assign(12, "A song title of ordinary length");
            jobs::list().push_back(j);
        }
        live = jobs::list().front();
    }
    jobs::startSaver();
    // Read just before the burst, so that earlier writes are not counted.
    const auto before = jobs::saveCount();
    const auto start = std::chrono::steady_clock::now();
    // Every change sets a new count and note, so no two of them leave the job the same.
    for (int i = 0; i < 1000; ++i)
        (void)jobs::change(live, [i](jobs::Job& j) {
            j.got = i + 1;
            j.note = "Copying your files: " + std::to_string(i + 1) + " of 1000";
        });
    const auto took = std::chrono::steady_clock::now() - start;
    // Five times the saver's 300 ms pause, so the last write can land before it is counted. The
    // burst's own time was taken above and leaves this wait out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto writes = jobs::saveCount() - before;
    std::printf("1000 changes with %d jobs listed: %.2f ms for the burst, %llu write(s) of jobs.json (%lld bytes)\n",
                listed, std::chrono::duration<double, std::milli>(took).count(),
                static_cast<unsigned long long>(writes),
                static_cast<long long>(std::filesystem::file_size(root + "/jobs.json")));
    std::filesystem::remove_all(root);
    return writes >= 1 && writes <= 2 ? 0 : 1;
}
