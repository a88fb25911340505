/*
 * Exercises the life of import jobs: their ids, the saved jobs.json, restoring it at start, the
 * list and remove routes, and the hand-off of files from staging to a library's queue folder. The
 * fixture builds real folders and a libraries file, and tests fill the live list through setJobs.
 * From there a test calls a jobs function and checks memory, disk and log against each other. Much
 * of it concerns order: a record is saved before files move, so restoreJobs can finish from the
 * record what a stop cut off. The live list is shared by the process and is emptied around each
 * test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "server/core/settings.h"
#include "server/imports/jobs.h"
#include "server/music/libraries.h"
#include "server/state/state.h"
#include "server/imports/tests/job_list.h"
#include "base/tests/scratch.h"

namespace groovance {
namespace {

using test::setJobs;

namespace fs = std::filesystem;
using jobs::Job;
using test::slurp;

// A data folder, a staging folder and two libraries ("main", "anna") with their queue folders.
class JobsTest : public testing::Test {
protected:
    // Libraries are loaded from a file written here, so route and queue tests go through the real
    // lookup. The queue folders exist from the start because several tests depend on whether such
    // a folder is there.
    void SetUp() override {
        root = test::scratchFolder("jobs_test");
        settings().data = root + "/data";
        settings().staging = root + "/staging";
        fs::create_directories(settings().data);
        fs::create_directories(settings().staging);
        std::string libs = R"({"Libraries": {)";
        for (std::string key : {"main", "anna"}) {
            libs += "\"" + key + "\": {\"name\": \"" + key + "\", \"music\": \"" + root + "/" + key + "\"";
            for (std::string q : {"ready", "asis", "fill", "copy", "add"}) {
                fs::create_directories(root + "/q/" + key + "/" + q);
                libs += ", \"" + q + "\": \"" + root + "/q/" + key + "/" + q + "\"";
            }
            // JSON allows no comma after the last entry, so only main, which comes first, is
            // followed by one.
            libs += key == "main" ? "}," : "}";
        }
        libs += "}}";
        std::ofstream(root + "/libraries.json") << libs;
        ASSERT_TRUE(libraries::loadLibraries(root + "/libraries.json"));
        setJobs({});
    }
    // The list is emptied before the folders go, so no job of this test is left for the next one
    // to find.
    void TearDown() override {
        setJobs({});
        fs::remove_all(root);
    }

    // Builds the least a job needs in these tests: an album in a finished state with a catalogue
    // id. Tests change only the fields they are about, and the id given as text is expected as the
    // bare number 302 in the saved file.
    static Job job(std::string id, std::string lib, std::string state = "in_library") {
        Job j;
        j.id = std::move(id);
        j.kind = "album";
        j.lib = std::move(lib);
        j.state = std::move(state);
        j.albumId = CatID{"302"};
        return j;
    }

    // Runs a route handler for the library as a signed-in owner would.
    static std::pair<Result<Answer>, std::string> call(Result<Answer> (*handler)(Call&), const Library& l,
                                                       std::vector<std::string> path = {}) {
        auto r = http::memoryRequest("GET", "/api/jobs");
        http::Response w;
        // The call only points at the response, the request and the library, so these have to live
        // until the handler has returned. The answer is then copied out.
        Call c{.w = w, .r = r, .l = &l, .path = std::move(path)};
        c.who.user = "owner";
        auto got = handler(c);
        // The second part is the body on success and the error message on failure, so a test can
        // check or print it without asking which it was.
        return {got, got ? got->body : got.error().message};
    }

    std::string root;
};

TEST_F(JobsTest, IdsShareTheirTimePartWithinAMillisecondAndSortByTime) {
    const std::regex form("[0-9a-z]+[0-9a-f]{6}");
    std::string a = state::newID(), b = state::newID();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    // Made in the same millisecond, or one apart: the time parts differ at most in the last digit.
    EXPECT_EQ(a.size(), b.size());
    // Cuts seven characters, the six hex digits at the end and the last digit of the time part,
    // and compares what is left.
    EXPECT_EQ(a.substr(0, a.size() - 7), b.substr(0, b.size() - 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string later = state::newID();
    // Plain text comparison follows time here, because time parts of equal length compare digit by
    // digit and digits sort before letters. The pause of 5 ms makes sure that the two parts
    // differ.
    EXPECT_LT(a.substr(0, a.size() - 6), later.substr(0, later.size() - 6));
    EXPECT_EQ(state::stamp().size(), a.size() - 6);
}

TEST_F(JobsTest, SavedFileIsTheWholeListIndentedWithNullLibDirAndNoEmptyKeys) {
    Job a = job("b2", "main", "importing");
    a.meta = catalogue::Meta{.album = "A"};
    a.progress = 0.5;
    Job f = job("a1", "anna");
    f.kind = "fill";
    f.libDir = "Artist/Album";
    // Set to empty, which is not the same as unset: this job must show the inbox key, while a
    // field left at its default may be dropped.
    f.inbox = "";
    setJobs({a, f});
    jobs::saveJobs();
    const std::string text = slurp(settings().data + "/jobs.json");
    EXPECT_EQ(text.substr(0, 10), "[\n {\n  \"id");
    EXPECT_NE(text.back(), '\n');
    // The first job has no library folder, and that is written as null instead of leaving the key
    // out, unlike the keys checked below.
    EXPECT_NE(text.find("\"libDir\": null"), std::string::npos);
    EXPECT_NE(text.find("\"libDir\": \"Artist/Album\""), std::string::npos);
    EXPECT_NE(text.find("\"albumId\": 302"), std::string::npos);
    EXPECT_NE(text.find("\"inbox\": \"\""), std::string::npos);  // present even when empty
    EXPECT_NE(text.find("\"meta\""), std::string::npos);
    for (const char* omitted : {"want", "coverSmall", "map", "left", "matched", "readyDir", "fallback", "inboxFiles"})
        EXPECT_EQ(text.find(std::string("\"") + omitted + "\""), std::string::npos) << omitted;
    // Key order as the record declares it.
    EXPECT_LT(text.find("\"kind\""), text.find("\"libDir\""));
    EXPECT_LT(text.find("\"state\""), text.find("\"createdAt\""));
    // The save goes through this temporary name, and nothing of it may remain once the save has
    // succeeded.
    EXPECT_FALSE(fs::exists(settings().data + "/jobs.json.tmp"));
}

TEST_F(JobsTest, RestoreSetsAsideWhatCannotBeDecodedAndFailsInterruptedUploads) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        std::vector<std::pair<std::string, std::string>> want;  // id, state
        bool setAside;
        bool writtenBack;  // a new "jobs.json" holds what was kept
    };
    // Text that does not parse is set aside with no new file, while text that parses but has the
    // wrong shape is set aside and replaced by what could be kept, even if that is an empty list.
    // Key names match in any letter case, and unknown keys are no reason to set the file aside.
    const Case cases[] = {
        {"no file", nullptr, {}, false, false},
        {"truncated array", R"([{"id": "a1", "state": "importing"}, {"id": )", {}, true, false},
        {"not an array", R"({"id": "a1"})", {}, true, true},
        {"states", R"([{"id": "a1", "state": "downloading", "note": "Copying your files: 1 of 2"},
                      {"ID": "b2", "State": "importing", "unknown": 1}])",
         {{"a1", "failed"}, {"b2", "importing"}}, false, false},
        {"wrong types keep the rest", R"([{"id": "a1", "state": "in_library", "got": "many"}, 7, "x"])",
         {{"a1", "in_library"}}, true, true},
        {"wrong type beside an interrupted upload",
         R"([{"id": "a1", "state": "downloading"}, {"id": "b2", "state": "importing", "progress": "half"}])",
         {{"a1", "failed"}, {"b2", "importing"}}, true, true},
    };
    const std::string file = settings().data + "/jobs.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed first, or the set-aside copy of an earlier case would pass for
        // the result of this one.
        fs::remove(file);
        fs::remove(file + ".unreadable");
        if (c.text) std::ofstream(file) << c.text;
        jobs::restoreJobs();
        auto got = test::currentJobs();
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, c.want[i].first);
            EXPECT_EQ(got[i].state, c.want[i].second);
            if (got[i].id == "a1" && got[i].state == "failed") {
                // The note replaces the progress text, as the copy it spoke of will not go on.
                EXPECT_EQ(got[i].note, "Interrupted: import the files again");
            }
        }
        EXPECT_EQ(fs::exists(file + ".unreadable"), c.setAside);
        if (c.setAside) {
            // The copy set aside holds the original text unchanged, so nothing that failed to
            // decode is lost.
            EXPECT_EQ(slurp(file + ".unreadable"), c.text);
        }
        // The file is there if it was readable and stayed in place, or if it was set aside and
        // written anew. For the truncated array neither holds, so no jobs.json is left.
        EXPECT_EQ(fs::exists(file), c.text && (!c.setAside || c.writtenBack));
        if (!c.writtenBack) continue;
        // Written back whole, so the next start restores the same jobs without setting anything aside.
        std::vector<Job> saved;
        ASSERT_TRUE(json::decode(slurp(file), saved));
        ASSERT_EQ(saved.size(), c.want.size());
        for (std::size_t i = 0; i < saved.size(); ++i) {
            EXPECT_EQ(saved[i].id, c.want[i].first);
            EXPECT_EQ(saved[i].state, c.want[i].second);
        }
    }
}

TEST_F(JobsTest, ABurstOfChangesCostsOneOrTwoWrites) {
    jobs::startSaver();
    setJobs({job("a1", "main", "downloading")});
    std::shared_ptr<Job> live;
    {
        std::lock_guard lock(state::stateLock());
        live = jobs::list().front();
    }
    // Only the difference to this count matters, as the counter may already have moved before this
    // point.
    const auto before = jobs::saveCount();
    for (int i = 0; i < 1000; ++i) {
        Job copy = jobs::change(live, [i](Job& j) { j.got = i + 1; });
        ASSERT_EQ(copy.got, i + 1);
    }
    // The saver pauses 300 ms per notice; wait well past two rounds.
    for (int i = 0; i < 40 && jobs::saveCount() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The first write may have caught only part of the burst. This leaves time for a second round
    // of 300 ms to finish before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const auto writes = jobs::saveCount() - before;
    EXPECT_GE(writes, 1u);
    // Changes that arrive during the pause share one write, and a notice left over from the burst
    // can cause one more. A write per change would give 1000.
    EXPECT_LE(writes, 2u);
    EXPECT_NE(slurp(settings().data + "/jobs.json").find("\"got\": 1000"), std::string::npos);

    // Two changes within 300 ms: exactly one write.
    const auto quiet = jobs::saveCount();
    jobs::change(live, [](Job& j) { j.got = 1; });
    // 100 ms lies inside the pause of 300 ms begun by the first change, so the second change is
    // picked up by the same write.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    jobs::change(live, [](Job& j) { j.got = 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(jobs::saveCount() - quiet, 1u);
    // The line break after the number shows that the value is exactly 2 and that got is the last
    // key written for this job.
    EXPECT_NE(slurp(settings().data + "/jobs.json").find("\"got\": 2\n"), std::string::npos);
}

TEST_F(JobsTest, AFailedSaveIsLoggedAndLeavesTheEarlierFileWhole) {
    setJobs({job("a1", "main")});
    jobs::saveJobs();
    const std::string file = settings().data + "/jobs.json";
    const std::string before = slurp(file);
    // A folder in place of the temporary file makes the save fail at its first step, before
    // jobs.json itself is touched.
    fs::create_directories(file + ".tmp");  // no file can be opened under that name
    setJobs({job("b2", "main"), job("a1", "main")});
    jobs::saveJobs();
    EXPECT_EQ(slurp(file), before);
    const std::string log = slurp(settings().data + "/groovance.log");
    EXPECT_NE(log.find(" save open " + file + ".tmp: "), std::string::npos) << log;
    EXPECT_EQ(test::currentJobs().size(), 2u);  // the list in memory is as it was
    // The folder is empty, so a plain remove is enough to let the next save open its file again.
    fs::remove(file + ".tmp");
    jobs::saveJobs();  // the next save writes the whole list
    EXPECT_NE(slurp(file).find("\"b2\""), std::string::npos);
}

TEST_F(JobsTest, EveryKeyInItsPlaceAndTheEmptyOnesLeftOut) {
    Job full = job("f1", "main", "in_library");
    full.kind = "fill";
    full.want = {0, 2};
    full.libDir = "Artist/Album";
    full.title = "Album";
    full.artist = "Artist";
    full.cover = "big.jpg";
    full.coverSmall = "small.jpg";
    full.year = "2019";
    full.note = "In your library";
    full.createdAt = 1;
    full.touched = 2;
    full.progress = 1;
    full.got = 2;
    full.songs = {"A", "C"};
    full.meta = catalogue::Meta{.album = "Album"};
    full.map = {{.file = "01.flac", .i = 0, .how = "title"}};
    full.left = {"x.mp3"};
    full.matched = 2;
    full.byOrder = 1;
    full.readyDir = "Artist - Album (f1)";
    full.logFrom = 10;
    full.readyAt = 3;
    full.shownAt = 4;
    full.doneAt = 5;
    full.fallback = true;
    full.inbox = "Album";
    full.inboxFiles = {"Album/01.flac"};
    full.matching = true;  // never written
    auto keys = [](const Job& j) {
        std::vector<std::string> out;
        // The value is kept in a named variable because items() refers to it; looping over a
        // temporary would leave the loop with a dangling reference.
        const json::Value v = json::toValue(j);
        for (const auto& [key, value] : v.items()) out.push_back(key);
        return out;
    };
    EXPECT_EQ(keys(full),
              (std::vector<std::string>{"id", "kind", "lib", "want", "libDir", "albumId", "title", "artist", "cover",
                                        "coverSmall", "year", "state", "note", "createdAt", "touched", "progress",
                                        "got", "songs", "meta", "map", "left", "matched", "byOrder", "readyDir",
                                        "logFrom", "readyAt", "shownAt", "doneAt", "fallback", "inbox",
                                        "inboxFiles"}));
    // The same keys in the same order without meta and map, which are kept in the saved record but
    // not shown to clients. The matching flag appears in neither list.
    EXPECT_EQ(keys(full.publicView()),
              (std::vector<std::string>{"id", "kind", "lib", "want", "libDir", "albumId", "title", "artist", "cover",
                                        "coverSmall", "year", "state", "note", "createdAt", "touched", "progress",
                                        "got", "songs", "left", "matched", "byOrder", "readyDir", "logFrom",
                                        "readyAt", "shownAt", "doneAt", "fallback", "inbox", "inboxFiles"}));
    // These keys stay even when they are empty or zero, such as note, progress and got, so a
    // reader can count on them. The others disappear at their default value.
    const std::vector<std::string> bare = {"id",   "kind",  "lib",  "libDir",    "albumId", "title",   "artist",
                                           "state", "note", "createdAt", "touched", "progress", "got"};
    for (const char* kind : {"album", "add"}) {
        Job j = job("e1", "main", "downloading");
        j.kind = kind;
        EXPECT_EQ(keys(j), bare) << kind;
        EXPECT_TRUE(json::toValue(j)["libDir"].is_null()) << kind;
    }
    Job fromInbox = job("e2", "main", "downloading");
    fromInbox.inbox = "";  // loose songs: present though empty
    EXPECT_EQ(json::toValue(fromInbox)["inbox"], "");
}

TEST_F(JobsTest, ListShowsTheHundredNewestOfTheCallersLibraryInPublicView) {
    std::vector<Job> all;
    for (int i = 0; i < 150; ++i) {
        Job j = job("m" + std::to_string(i), i == 3 ? "gone" : "main");  // a removed library counts as main
        j.meta = catalogue::Meta{.album = "A"};
        j.map = {{.file = "01.flac", .i = 0, .how = "title"}};
        all.push_back(j);
        // Adds a job for anna after every tenth one, for i = 0, 10 up to 140, which makes 15
        // spread through the list.
        if (i % 10 == 0) all.push_back(job("a" + std::to_string(i), "anna"));
    }
    setJobs(all);
    auto [got, body] = call(jobs::jobsRoute, libraries::mainLibrary());
    ASSERT_TRUE(got) << body;
    auto shown = json::parse(body).value();
    ASSERT_EQ(shown.size(), 100u);
    EXPECT_EQ(shown[0]["id"], "m0");
    EXPECT_EQ(shown[3]["id"], "m3");
    // Filtering by library comes before the limit: if anna's jobs took places among the hundred,
    // the last one shown would be an earlier job than m99.
    EXPECT_EQ(shown[99]["id"], "m99");
    EXPECT_EQ(body.find("\"meta\""), std::string::npos);
    EXPECT_EQ(body.find("\"map\""), std::string::npos);
    auto [anna, annaBody] = call(jobs::jobsRoute, *libraries::libNamed("anna"));
    EXPECT_EQ(json::parse(annaBody).value().size(), 15u);
}

TEST_F(JobsTest, RemoveDropsFinishedJobsOfTheCallersLibraryOnly) {
    Job done = job("d1", "main", "needs_review");
    done.readyDir = "d1";
    Job gone = job("g1", "main", "failed");
    gone.readyDir = "g1";  // its hand-off folder is already gone
    Job busy = job("i1", "main", "importing");
    busy.readyDir = "i1";
    // One job for each outcome: finished with files, finished without files, still importing, and
    // owned by another library. The loop below also asks for zz9, which does not exist.
    setJobs({done, gone, busy, job("x1", "anna", "failed")});
    for (const Job* j : {&done, &busy}) {
        fs::create_directories(j->stage() + "/sub");
        std::ofstream(j->stage() + "/sub/a.flac") << "x";
        fs::create_directories(j->queue());
    }
    const Library& main = libraries::mainLibrary();
    for (const char* id : {"d1", "g1", "i1", "x1", "zz9"}) {
        auto [got, body] = call(jobs::removeJobRoute, main, {std::string("/api/jobs/") + id, id});
        ASSERT_TRUE(got) << id << ": " << body;
        // The answer is the same whether a job was removed, refused or unknown, so only the list
        // and the folders show what happened.
        EXPECT_EQ(body, R"({"ok":true})");
    }
    auto left = test::currentJobs();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, "i1");  // an importing job is never removed this way
    EXPECT_EQ(left[1].id, "x1");  // another library's job
    EXPECT_FALSE(fs::exists(done.stage()));
    EXPECT_FALSE(fs::exists(done.queue()));
    EXPECT_TRUE(fs::exists(busy.stage() + "/sub/a.flac"));
    EXPECT_TRUE(fs::exists(busy.queue()));
}

TEST_F(JobsTest, RemoveAnswersAFailureToDropFilesAndTheJobStaysRemoved) {
    Job done = job("d1", "main", "failed");
    done.readyDir = "d1";
    // Only the queue folder is made as a real folder, with a subfolder in it, so its removal has
    // to take the content along.
    fs::create_directories(done.queue() + "/sub");
    setJobs({done});
    fs::remove_all(settings().staging);
    std::ofstream(settings().staging) << "not a folder";  // the stage folder cannot be looked at
    auto [got, body] = call(jobs::removeJobRoute, libraries::mainLibrary(), {"/api/jobs/d1", "d1"});
    EXPECT_FALSE(got);
    EXPECT_NE(body.find(settings().staging + "/d1"), std::string::npos) << body;
    // The record goes even though the route reports a failure, so the caller learns of the
    // leftover files but does not keep the job.
    EXPECT_TRUE(test::currentJobs().empty());
    EXPECT_FALSE(fs::exists(done.queue()));  // the other folder still went
}

TEST_F(JobsTest, HandOffFolderFollowsKindAndFallback) {
    struct Case {
        const char* kind;
        bool fallback;
        const char* lib;
        std::string folder;
    };
    // The kind picks the queue folder, and fallback turns an album from ready to asis. A library
    // that no longer exists falls back to main, as in the job list. The stage depends on the id
    // alone.
    const Case cases[] = {
        {"album", false, "anna", root + "/q/anna/ready/r1"}, {"album", true, "anna", root + "/q/anna/asis/r1"},
        {"fill", false, "anna", root + "/q/anna/fill/r1"},   {"add", false, "anna", root + "/q/anna/add/r1"},
        {"album", false, "gone", root + "/q/main/ready/r1"},
    };
    for (const Case& c : cases) {
        Job j = job("j1", c.lib);
        j.kind = c.kind;
        j.fallback = c.fallback;
        j.readyDir = "r1";
        EXPECT_EQ(j.queue(), c.folder) << c.kind << c.fallback;
        EXPECT_EQ(j.stage(), settings().staging + "/j1");
    }
}

// A readyDir or id edited by hand to lead elsewhere must never remove a folder outside the queue:
// neither through DELETE /api/jobs nor through any other dropFiles.
TEST_F(JobsTest, RemovingAJobWithAReadyDirOutsideTheQueueLeavesThatFolderAlone) {
    struct Case {
        const char* name;
        std::string id;
        std::string readyDir;
        std::string kept;  // a folder that must survive
    };
    // Followed blindly, a readyDir of .. would reach q/main with all its queues, and a single dot
    // the ready folder with the other job's files. An id of .. would turn the stage into the
    // parent of staging, which is the whole root.
    const Case cases[] = {
        {"readyDir up", "d1", "../../victim", root + "/victim"},
        {"readyDir dot-dot", "d1", "..", root + "/q/main"},
        {"readyDir dot", "d1", ".", root + "/q/main/ready"},
        {"readyDir path", "d1", "a/../../../victim", root + "/victim"},
        {"id dot-dot", "..", "", root + "/q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(root + "/victim");
        std::ofstream(root + "/victim/song.flac") << "x";
        std::ofstream(root + "/q/main/ready/other.flac") << "x";
        Job bad = job(c.id, "main", "failed");
        bad.readyDir = c.readyDir;
        auto dropped = jobs::dropFiles(bad);
        // A name that is not plain counts as nothing to remove and is no error, so the job can
        // still be cleared from the list below.
        EXPECT_TRUE(dropped) << dropped.error().message;
        setJobs({bad});
        auto [got, body] = call(jobs::removeJobRoute, libraries::mainLibrary(), {"/api/jobs/" + c.id, c.id});
        EXPECT_TRUE(got) << body;
        EXPECT_TRUE(test::currentJobs().empty());
        EXPECT_TRUE(fs::exists(c.kept));
        EXPECT_TRUE(fs::exists(root + "/victim/song.flac"));
        EXPECT_TRUE(fs::exists(root + "/q/main/ready/other.flac"));
        EXPECT_TRUE(fs::exists(settings().staging));
    }
    // Empty text, the two dot names and anything with a slash are refused. Dots at the start of a
    // longer name are fine, as ...x does not lead elsewhere.
    for (const char* name : {"", ".", "..", "a/b", "/abs"}) EXPECT_FALSE(jobs::plainName(name)) << name;
    for (const char* name : {"abc123", "AC_DC - Back (x1)", "...x"}) EXPECT_TRUE(jobs::plainName(name)) << name;
}

// The hand-off writes the job's new state before its files move, so a stop right after the move
// never finds the job where its files no longer are; a failed move puts the record back.
TEST_F(JobsTest, JobRecordsAreSavedBeforeTheHandOffMoveNotAfterIt) {
    Job j = job("h1", "main", "downloading");
    j.matching = true;
    setJobs({j});
    auto live = jobs::list().front();
    fs::create_directories(j.stage());
    std::ofstream(j.stage() + "/a.flac") << "x";
    std::string savedAtMove;
    // The arguments are the live job, the edit of its record and the move of its files. The move
    // runs as a callback, which lets the test look at the disk at the very moment between save and
    // move.
    auto handed = jobs::handOff(
        live,
        [](Job& r) {
            r.state = "importing";
            r.readyDir = "h1";
        },
        [&]() -> Result<> {
            // Read before the rename, so the new state and readyDir can only be found here if they
            // were saved first.
            savedAtMove = slurp(settings().data + "/jobs.json");
            return files::renameFile(settings().staging + "/h1", root + "/q/main/ready/h1");
        });
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_EQ(handed->state, "importing");
    EXPECT_NE(savedAtMove.find(R"("state": "importing")"), std::string::npos) << savedAtMove;
    EXPECT_NE(savedAtMove.find(R"("readyDir": "h1")"), std::string::npos) << savedAtMove;
    EXPECT_TRUE(fs::exists(root + "/q/main/ready/h1/a.flac"));

    Job k = job("h2", "main", "downloading");
    setJobs({k});
    live = jobs::list().front();
    auto failed = jobs::handOff(
        live, [](Job& r) { r.state = "importing"; r.readyDir = "h2"; },
        []() -> Result<> { return failure("rename: gone"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "rename: gone");
    EXPECT_EQ(test::currentJobs().at(0).state, "downloading");
    // Both edits are undone, not just the state; a readyDir left behind would point at a folder
    // that was never made.
    EXPECT_EQ(test::currentJobs().at(0).readyDir, "");
}

// A stop between the save and the move: the start finds the job "importing" and its files where
// they were moved from, and makes the move itself.
TEST_F(JobsTest, RestoreCompletesAHandOffCutOffBetweenItsSaveAndItsMove) {
    struct Case {
        const char* name;
        std::string kind;
        bool fallback;
        std::string from;  // where the files lie
        std::string to;    // where the job says they are
        std::string state, note;
        bool fallbackAfter;
    };
    const std::string q = root + "/q/main/";
    // A normal hand-off starts in staging, but a fallback goes from ready to asis, so the place to
    // look for the files depends on the job. An empty target means that the queue folder is gone:
    // from staging the job fails, while a fallback returns to the ready folder with its flag
    // cleared, since its files still lie there.
    const Case cases[] = {
        {"into ready", "album", false, settings().staging + "/c1", q + "ready/R (c1)", "importing", "n", false},
        {"into fill", "fill", false, settings().staging + "/c1", q + "fill/R (c1)", "importing", "n", false},
        {"into add", "add", false, settings().staging + "/c1", q + "add/R (c1)", "importing", "n", false},
        {"into asis", "album", true, q + "ready/R (c1)", q + "asis/R (c1)", "importing", "n", true},
        {"already moved", "album", false, q + "ready/R (c1)", q + "ready/R (c1)", "importing", "n", false},
        {"no queue folder", "album", false, settings().staging + "/c1", "", "failed",
         "Interrupted: import the files again", false},
        {"no asis folder", "album", true, q + "ready/R (c1)", "", "importing",
         "Tagging, adding artwork and converting to 256k MP3…", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases may have removed a queue folder or filled one, so the whole tree is built
        // again.
        fs::remove_all(root + "/q");
        for (std::string f : {"ready", "asis", "fill", "copy", "add"}) fs::create_directories(q + f);
        if (c.to.empty()) fs::remove_all(c.fallback ? q + "asis" : q + "ready");
        fs::create_directories(c.from);
        std::ofstream(c.from + "/a.flac") << "x";
        Job j = job("c1", "main", "importing");
        j.kind = c.kind;
        j.fallback = c.fallback;
        j.readyDir = "R (c1)";
        j.note = "n";
        // Writes the record as a stopped process would have left it, with the hand-off saved and
        // the files still at their old place, except in the case that already moved.
        std::ofstream(settings().data + "/jobs.json") << json::dumpIndented(json::toValue(std::vector<Job>{j}));
        jobs::restoreJobs();
        auto all = test::currentJobs();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].state, c.state);
        EXPECT_EQ(all[0].note, c.note);
        EXPECT_EQ(all[0].fallback, c.fallbackAfter);
        if (!c.to.empty()) {
            EXPECT_TRUE(fs::exists(c.to + "/a.flac"));
            // The job's own idea of its folder has to agree with where the files really are,
            // because later steps find them through queue().
            EXPECT_EQ(all[0].queue(), c.to);
        } else {
            EXPECT_TRUE(fs::exists(c.from + "/a.flac"));  // left where it was
        }
        // What the start decided is in the file, not only in memory.
        EXPECT_NE(slurp(settings().data + "/jobs.json").find("\"state\": \"" + c.state + "\""), std::string::npos);
        // Where the move could not be made the files are still in staging, and they would mix with
        // those of the next case.
        fs::remove_all(settings().staging + "/c1");
    }
}

// A stop after an add job's outcome was saved and before its folder went: the start removes the
// folder of songs that were filed, and keeps the originals of a batch that failed.
TEST_F(JobsTest, RestoreRemovesTheFolderOfAnAddWhoseOutcomeWasSaved) {
    struct Case {
        const char* name;
        std::string state;
        bool kept;
    };
    // The state alone decides. Filed songs and a failed job with nothing to file need their folder
    // no longer, while needs_review means that the originals may be the only copies left to work
    // with.
    const Case cases[] = {{"filed", "in_library", false}, {"nothing audio", "failed", false},
                          {"batch failed", "needs_review", true}};
    const std::string folder = root + "/q/main/add/a1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(folder);
        std::ofstream(folder + "/result.json") << "{}";
        std::ofstream(folder + "/a.flac") << "x";
        Job j = job("a1", "main", c.state);
        // Kind and readyDir together make queue() lead to the folder above, q/main/add/a1; with
        // another kind the start would look in a different queue.
        j.kind = "add";
        j.readyDir = "a1";
        std::ofstream(settings().data + "/jobs.json") << json::dumpIndented(json::toValue(std::vector<Job>{j}));
        jobs::restoreJobs();
        EXPECT_EQ(fs::exists(folder + "/a.flac"), c.kept);
        // The kept folder would otherwise still be there if another case were added after it.
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace groovance
