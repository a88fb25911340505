/*
 * Tests how the deletions list is saved, restored at start and matched against finished jobs. Each
 * test gets its own scratch folder, with the settings pointed at it and one library loaded. The
 * lists live in the process rather than in the fixture, so tests fill and empty them through
 * helpers that take the state lock.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "deletes.h"
#include "jobs.h"
#include "libraries.h"
#include "settings.h"
#include "scratch.h"

namespace groovance {
namespace {

namespace fs = std::filesystem;
using deletes::Delete;
using test::slurp;

// A data folder and a main library.
class DeletesTest : public testing::Test {
protected:
    void SetUp() override {
        root = test::scratchFolder("deletes_test");
        settings().data = root + "/data";
        fs::create_directories(settings().data);
        // The music path ends in a slash on purpose: the loading test expects the root back
        // without it.
        std::ofstream(root + "/libraries.json")
            << R"({"Libraries": {"main": {"name": "Main", "music": ")" << root << R"(/music/"}}})";
        ASSERT_TRUE(libraries::loadLibraries(root + "/libraries.json"));
        setDeletes({});
    }
    void TearDown() override {
        setDeletes({});
        fs::remove_all(root);
    }

    // Replaces the whole list. Takes the state lock itself, so call it before a test takes that
    // lock, not while holding it.
    static void setDeletes(std::vector<Delete> all) {
        std::lock_guard lock(jobs::stateLock());
        deletes::list().clear();
        for (auto& d : all) deletes::list().push_back(std::make_shared<Delete>(std::move(d)));
    }
    // Returns copies, so tests can check them after the lock is released. Like setDeletes, it must
    // not be called with the lock held.
    static std::vector<Delete> current() {
        std::lock_guard lock(jobs::stateLock());
        std::vector<Delete> out;
        for (const auto& d : deletes::list()) out.push_back(*d);
        return out;
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next load.
    void writeFile(const std::string& text) const { std::ofstream(settings().data + "/deletes.json") << text; }

    std::string root;
};

// The full record sets the optional keys and the bare one leaves them unset. Empty name, sub and
// cover and a zero count are still written, while note, doneAt, ids, root, moved and beets
// disappear when unset.
TEST_F(DeletesTest, SavedCompactInKeyOrderLeavingOutOnlyTheOmittableKeys) {
    Delete full{.id = "d1", .kind = "album", .target = "al-1", .name = "Album", .sub = "Artist", .cover = "c.jpg",
                .state = "done", .note = "Navidrome will catch up at its next scan", .at = 1, .runAt = 8001,
                .doneAt = 9000, .count = 2, .ids = {"s1", "s2"}, .root = "/m", .moved = {"A/B/1.flac"}, .beets = 2};
    full.creds = Creds{.u = "owner"};  // never written
    Delete bare{.id = "d0", .kind = "song", .target = "s9", .state = "pending", .at = 5, .runAt = 8005};
    setDeletes({full, bare});
    deletes::saveDeletes();
    EXPECT_EQ(slurp(deletes::deletesFile()),
              R"([{"id":"d1","kind":"album","target":"al-1","name":"Album","sub":"Artist","cover":"c.jpg",)"
              R"("state":"done","note":"Navidrome will catch up at its next scan","at":1,"runAt":8001,"doneAt":9000,)"
              R"("count":2,"ids":["s1","s2"],"root":"/m","moved":["A/B/1.flac"],"beets":2},)"
              R"({"id":"d0","kind":"song","target":"s9","name":"","sub":"","cover":"","state":"pending","at":5,)"
              R"("runAt":8005,"count":0}])");
    // No temporary file may stay behind after a save.
    EXPECT_FALSE(fs::exists(deletes::deletesFile() + ".tmp"));
}

TEST_F(DeletesTest, LoadingRunsInterruptedDeletionsAgainAndFillsMissingRoots) {
    // Each record covers one rule: w1 was interrupted and has its own root, p1 has keys in another
    // case and an unknown one, d1 lacks a root, and u1 must keep its state.
    writeFile(R"([{"id":"w1","kind":"album","state":"working","at":1,"runAt":2,"root":"/other","ids":["a"]},
                  {"ID":"p1","Kind":"song","state":"pending","at":3,"runAt":4,"unknown":true},
                  {"id":"d1","state":"done","at":5,"doneAt":6,"moved":["A/B/x.flac"]},
                  {"id":"u1","state":"undone","at":7}])");
    deletes::loadDeletes();
    const auto got = current();
    // Stops the test here on a wrong size, since the lines below index the list.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].state, "pending");  // interrupted: runs again, at once
    EXPECT_EQ(got[0].root, "/other");
    EXPECT_EQ(got[0].ids, std::vector<std::string>{"a"});
    EXPECT_EQ(got[1].id, "p1");
    EXPECT_EQ(got[1].kind, "song");
    EXPECT_EQ(got[1].root, root + "/music");  // the main library's cleaned music folder
    EXPECT_EQ(got[2].state, "done");
    EXPECT_EQ(got[3].state, "undone");
    for (const auto& d : got) EXPECT_FALSE(d.creds);
    EXPECT_FALSE(fs::exists(deletes::deletesFile() + ".unreadable"));

    // Taken only now, because current() above locks for itself.
    std::lock_guard lock(jobs::stateLock());
    const auto done = deletes::finished();
    // Of the four records only d1 is done; pending and undone ones are left out.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].root, root + "/music");
    EXPECT_EQ(done[0].at, 6);  // the later of doneAt and at
    EXPECT_EQ(done[0].moved, std::vector<std::string>{"A/B/x.flac"});
}

TEST_F(DeletesTest, AFileThatCannotBeDecodedIsSetAsideAndWhatCouldBeReadKept) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        std::vector<std::string> kept;
        bool setAside;
    };
    // A syntax error keeps nothing, even the complete record before it. A wrong type costs only
    // that value: a1 survives with its bad "at", and so does a2 after it. An object is valid JSON
    // but no list, so it is set aside with nothing to keep.
    const Case cases[] = {
        {"no file", nullptr, {}, false},
        {"not JSON", R"([{"id":"a1","state":"pending"},)", {}, true},
        {"a value of the wrong type", R"([{"id":"a1","state":"pending","at":"soon"},{"id":"a2","state":"done"}])",
         {"a1", "a2"}, true},
        {"not a list", R"({"id":"a1"})", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go first, so a result cannot come from the case before.
        fs::remove(deletes::deletesFile());
        fs::remove(deletes::deletesFile() + ".unreadable");
        if (c.text) writeFile(c.text);
        // The last case starts with a1 and a2 still in the list from the third, so it also checks
        // that loading drops old entries.
        deletes::loadDeletes();
        std::vector<std::string> ids;
        for (const auto& d : current()) ids.push_back(d.id);
        EXPECT_EQ(ids, c.kept);
        EXPECT_EQ(fs::exists(deletes::deletesFile() + ".unreadable"), c.setAside);
        if (c.setAside) {
            // The file set aside must hold the original text unchanged.
            EXPECT_EQ(slurp(deletes::deletesFile() + ".unreadable"), c.text);
        }
        // What was kept survives the next start even before any change is saved.
        if (!c.kept.empty()) {
            // Emptying the list first means the records can only come from the file that the first
            // load wrote back.
            setDeletes({});
            deletes::loadDeletes();
            EXPECT_EQ(current().size(), c.kept.size());
        }
    }
}

// The job finished 1000 ms before `at` and the deletion ran from 500 ms before it until `at`, so
// the deletion is the later one. With `at` 10000, the job's time is 9000 and the deletion's 10000.
TEST_F(DeletesTest, LibraryChangedMarksJobsWhoseAlbumWasDeleted) {
    fs::create_directories(root + "/music/Artist/Album");
    // The album folder still exists but holds only a cover, no music; that must not keep the job
    // from being marked.
    std::ofstream(root + "/music/Artist/Album/cover.jpg") << "x";
    const std::int64_t at = jobs::now();
    {
        std::lock_guard lock(jobs::stateLock());
        // TearDown clears only the deletions, so this test empties the job list itself, here and
        // at its end.
        jobs::list().clear();
        jobs::list().push_back(std::make_shared<jobs::Job>(jobs::Job{
            .id = "j1", .kind = "album", .lib = "main", .title = "Album", .artist = "Artist", .state = "in_library"}));
        jobs::list().front()->doneAt = at - 1000;
    }
    setDeletes({{.id = "d1", .kind = "album", .state = "done", .at = at - 500, .doneAt = at, .root = root + "/music",
                 .moved = {"Artist/Album/01.flac"}}});
    deletes::libraryChanged();
    std::lock_guard lock(jobs::stateLock());
    EXPECT_EQ(jobs::list().front()->state, "deleted");
    EXPECT_EQ(jobs::list().front()->note, "Deleted from your library");
    // Marking changes the state and note but leaves the job's finish time alone.
    EXPECT_EQ(jobs::list().front()->doneAt, at - 1000);
    jobs::list().clear();
}

}  // namespace
}  // namespace groovance
