/*
 * Checks how an add job ends: how the result.json in its queue folder becomes a state, note,
 * artist and title, how long that outcome is held back for Navidrome to list the songs, and how
 * finishAdd moves the stage folder into the add folder. Each test works in a fresh temporary root
 * that the shared settings are pointed at. handedOff builds a job as finishAdd would leave it, so
 * the addDone tests need no real move. The job list outlives a single test, so it is emptied
 * before and after each one.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "server/core/settings.h"
#include "server/imports/adds.h"
#include "server/imports/jobs.h"
#include "server/music/libraries.h"
#include "server/state/state.h"

namespace groovance {
namespace {

namespace fs = std::filesystem;
using jobs::Job;

// A staging folder, one library with its add folder, and a Navidrome database with the two
// tables the lookup reads.
class AddsTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the string must be writable and names the root
        // only after the call.
        std::string pattern = (fs::temp_directory_path() / "adds_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        settings().data = root + "/data";
        settings().staging = root + "/staging";
        settings().navidromeDB = root + "/navidrome.db";
        fs::create_directories(settings().data);
        fs::create_directories(settings().staging);
        music = root + "/Music";
        fs::create_directories(music);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete when loadLibraries reads it.
        std::ofstream(root + "/libraries.json")
            << R"({"Libraries": {"main": {"name": "Main", "music": ")" << music << R"(", "add": ")" << root
            << R"(/q/add", "ready": ")" << root << R"(/q/ready"}}})";
        ASSERT_TRUE(libraries::loadLibraries(root + "/libraries.json"));
        // Library 1 has the path of the configured Music folder; library 2 is there so that a song
        // listed elsewhere can be told from a match.
        sql("CREATE TABLE library (id integer primary key, path text not null);"
            "CREATE TABLE media_file (id text primary key, path text not null, library_id integer not null,"
            " missing boolean not null default false, album text default '', album_artist text default '');"
            "INSERT INTO library VALUES (1, '" + music + "'), (2, '" + root + "/Other');");
        std::lock_guard lock(state::stateLock());
        jobs::list().clear();
    }
    void TearDown() override {
        std::lock_guard lock(state::stateLock());
        jobs::list().clear();
        fs::remove_all(root);
    }

    void sql(const std::string& statements) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(settings().navidromeDB.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        // SQLite allocates the message, so it is freed here; after a success it is null and
        // freeing it does nothing.
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // An add job handed off to the import side, with `result` (when given) in its folder.
    std::shared_ptr<Job> handedOff(const char* result) {
        auto live = std::make_shared<Job>();
        live->id = "lq1abc123";
        live->kind = "add";
        live->lib = "main";
        live->albumId = CatID{"add:lq1abc123"};
        live->title = "3 files";
        live->state = "importing";
        live->readyDir = live->id;
        fs::create_directories(live->queue());
        if (result) std::ofstream(live->queue() + "/result.json") << result;
        std::lock_guard lock(state::stateLock());
        // Repeated calls in one test reuse the same id and folder, and the newest job goes in
        // front of the earlier ones.
        jobs::list().insert(jobs::list().begin(), live);
        return live;
    }

    std::string root, music;
};

TEST_F(AddsTest, OutcomeOfEachResult) {
    const std::string longError(200, 'e');
    // An unset artist or title differs from an empty one: "Marta Vell - Salt Road" splits at the
    // dash, "Loose Songs" gives that artist and an empty title, and two albums set only the title.
    // Songs already there count as success, so 4 of them give "in_library", while 0 added and 0
    // already there fail. An error outranks the count: 3 added with an error still needs review.
    struct Case {
        const char* name;
        std::string result;
        std::string state, note;
        std::optional<std::string> artist, title;
        bool folderKept = false;
    } cases[] = {
        {"songs, some there, one unreadable, one album",
         R"({"added": 3, "already": 2, "unreadable": ["x.wma"], "albums": ["Marta Vell - Salt Road"]})",
         "in_library", "Added 3 songs · 2 already there · could not read x.wma", "Marta Vell", "Salt Road"},
        {"one song", R"({"Added": 1})", "in_library", "Added 1 song", {}, {}},
        {"nothing", R"({"added": 0, "already": 0})", "failed", "Nothing was added", {}, {}},
        {"all there already", R"({"already": 4})", "in_library", "Already in your library", {}, {}},
        {"many unreadable", R"({"added": 2, "unreadable": ["a", "b", "c", "d", "e"]})", "in_library",
         "Added 2 songs · could not read a, b, c and 2 more", {}, {}},
        {"two albums", R"({"added": 2, "albums": ["A - B", "C - D"]})", "in_library", "Added 2 songs", {},
         "2 albums"},
        {"album without a dash", R"({"added": 1, "albums": ["Loose Songs"]})", "in_library", "Added 1 song",
         "Loose Songs", ""},
        {"the batch failed", R"({"added": 3, "error": "disk on fire"})", "needs_review", "Could not add: disk on fire",
         {}, {}, true},
        {"a long error is cut", R"({"error": ")" + longError + R"("})", "needs_review",
         "Could not add: " + longError.substr(0, 160), {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto live = handedOff(c.result.c_str());
        auto got = adds::addDone(live, *live);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->state, c.state);
        EXPECT_EQ(got->note, c.note);
        EXPECT_EQ(got->artist, c.artist);
        EXPECT_EQ(got->title, c.title);
        // The watcher removes the folder once the outcome is saved; addDone itself keeps it.
        EXPECT_TRUE(fs::exists(live->queue()));
        // The folder is to be dropped for success and plain failure alike; only a batch error
        // keeps it, with the files still in it.
        EXPECT_EQ(got->dropFolder, !c.folderKept);
        fs::remove_all(live->queue());
    }
}

TEST_F(AddsTest, NoResultYetWhileTheFolderIsThereAndFilesGoneWithoutIt) {
    // No file, a JSON null and a file cut off in the middle all count as no result yet. The cast
    // gives the list one element type, which a bare nullptr beside string literals would not.
    for (const char* unfinished : {static_cast<const char*>(nullptr), "null", "{\"added\": 2,"}) {
        SCOPED_TRACE(unfinished ? unfinished : "no file");
        auto live = handedOff(unfinished);
        EXPECT_FALSE(adds::addDone(live, *live));
        EXPECT_TRUE(fs::exists(live->queue()));
        fs::remove_all(live->queue());
        // The same job without its folder can never get a result, so it ends at once instead of
        // waiting.
        auto gone = adds::addDone(live, *live);
        ASSERT_TRUE(gone);
        EXPECT_EQ(gone->state, "needs_review");
        EXPECT_EQ(gone->note, "The copied files are gone: add them again");
    }
}

TEST_F(AddsTest, WaitsForNavidromeToListTheLastSongForAMinute) {
    auto live = handedOff(R"({"added": 2, "paths": ["A/B/01 One.mp3", "A/B/02 Café.mp3"]})");
    EXPECT_FALSE(adds::addDone(live, *live));
    // The first look stamps the live job, not just the copy passed along, which is how the next
    // call knows when waiting began.
    const std::int64_t shown = live->shownAt;
    EXPECT_GT(shown, 0);
    EXPECT_FALSE(adds::addDone(live, *live));
    EXPECT_EQ(live->shownAt, shown);  // the first sight counts, not the latest

    // Listed in another library, or marked missing: not yet.
    sql("INSERT INTO media_file (id, path, library_id) VALUES ('a', 'A/B/02 Café.mp3', 2);"
        "INSERT INTO media_file (id, path, library_id, missing) VALUES ('b', 'A/B/02 Café.mp3', 1, 1);");
    // Row a has the right path in the wrong library, row b the right library but the missing flag
    // set, so neither counts.
    EXPECT_FALSE(adds::addDone(live, *live));
    // Navidrome keeps the name as the file system gave it: decomposed here.
    sql("INSERT INTO media_file (id, path, library_id) VALUES ('c', 'A/B/02 Cafe\xCC\x81.mp3', 1);");
    // The result and the row spell the é with different bytes, so a plain byte comparison would
    // miss the match. The first song never gets a row: the last path alone decides.
    auto got = adds::addDone(live, *live);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->note, "Added 2 songs");
    EXPECT_TRUE(got->dropFolder);
    fs::remove_all(live->queue());

    // Navidrome's database unreadable: not listed, so the job waits; after a minute the outcome
    // comes without Navidrome, readable or not.
    settings().navidromeDB = root + "/missing.db";
    live = handedOff(R"({"added": 1, "paths": ["X/Y/01.mp3"]})");
    EXPECT_FALSE(adds::addDone(live, *live));
    EXPECT_TRUE(fs::exists(live->queue()));
    // Times are in milliseconds: this puts the first sight 61 seconds back, just past the minute,
    // without a real wait.
    live->shownAt = state::now() - 61000;
    got = adds::addDone(live, *live);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->note, "Added 1 song");
    // Opening a missing database with SQLite's defaults would create an empty one; the lookup must
    // not leave such a file behind.
    EXPECT_FALSE(fs::exists(root + "/missing.db"));
}

TEST_F(AddsTest, FinishMovesTheStageFolderOrFailsWithoutFiles) {
    auto live = std::make_shared<Job>();
    live->id = "lq2def456";
    live->kind = "add";
    live->lib = "main";
    live->state = "downloading";
    fs::create_directories(live->stage());
    {
        std::lock_guard lock(state::stateLock());
        jobs::list().push_back(live);
    }
    auto empty = adds::finishAdd(live, *live);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->state, "failed");
    EXPECT_EQ(empty->note, "No music files there");
    EXPECT_FALSE(fs::exists(live->stage()));

    live->state = "downloading";
    live->got = 2;
    fs::create_directories(live->stage() + "/Artist");
    std::ofstream(live->stage() + "/Artist/01.mp3") << "x";

    // The add folder cannot be made, or the move fails: the error is the answer, and the job
    // waits as it was.
    struct Blocked {
        const char* name;
        std::string error;
    } blockers[] = {
        {"a file in place of the queue folder", "mkdir " + root + "/q: not a directory"},
        {"a folder of that name already in the add folder",
         "rename " + live->stage() + " " + root + "/q/add/lq2def456: directory not empty"},
    };
    for (const Blocked& b : blockers) {
        SCOPED_TRACE(b.name);
        if (&b == blockers) {
            std::ofstream(root + "/q") << "in the way";
        } else {
            // The x inside matters: a rename may replace an empty folder, but fails on one with
            // something in it.
            fs::create_directories(root + "/q/add/lq2def456/x");
        }
        auto blocked = adds::finishAdd(live, *live);
        ASSERT_FALSE(blocked);
        EXPECT_EQ(blocked.error().message, b.error);
        EXPECT_EQ(live->state, "downloading");
        EXPECT_TRUE(live->readyDir.empty());
        EXPECT_TRUE(fs::exists(live->stage() + "/Artist/01.mp3"));
        // Clears the way for the next blocker and, after the last one, for the finish that
        // succeeds.
        fs::remove_all(root + "/q");
    }

    // The same job goes through once nothing is in the way, so a failed finish can simply be
    // called again.
    auto done = adds::finishAdd(live, *live);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, "importing");
    EXPECT_EQ(done->readyDir, live->id);
    EXPECT_EQ(done->progress, 1);
    EXPECT_GT(done->readyAt, 0);
    EXPECT_EQ(done->note, "Filing your songs in the Music folder…");
    EXPECT_TRUE(fs::exists(root + "/q/add/lq2def456/Artist/01.mp3"));
    EXPECT_FALSE(fs::exists(live->stage()));
}

}  // namespace
}  // namespace groovance
