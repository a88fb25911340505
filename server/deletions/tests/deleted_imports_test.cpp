/*
 * Checks which import jobs deletes::markDeleted turns to "deleted", given the finished deletions
 * and what is left on disk. One table drives it: for each row the test rebuilds the music folder,
 * puts one job and two delete requests in the live lists, calls markDeleted and reads the job
 * back. The fixture supplies a scratch data folder and a single library with the id "main", which
 * the jobs refer to.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "server/core/settings.h"
#include "server/deletions/deleted_imports.h"
#include "server/deletions/deletes.h"
#include "server/imports/jobs.h"
#include "server/music/libraries.h"
#include "server/state/state.h"
#include "server/deletions/tests/delete_list.h"
#include "server/imports/tests/job_list.h"
#include "base/tests/scratch.h"

namespace groovance {
namespace {

using test::setDeletes;
using test::setJobs;

namespace fs = std::filesystem;
using jobs::Job;

void write(const std::string& path, const std::string& text) {
    // Parents are made first because ofstream creates no folders; the temporary stream closes at
    // the end of its statement, so the file is complete on return.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A data folder and one library with its music folder.
class DeletedImportsTest : public testing::Test {
protected:
    void SetUp() override {
        root = test::scratchFolder("deleted_imports_test");
        settings().data = root + "/data";
        fs::create_directories(settings().data);
        fs::create_directories(root + "/music");
        // The library file holds the scratch path, so it is written anew for each test. Its key
        // "main" must match the job's lib below.
        write(root + "/libraries.json",
              R"({"Libraries": {"main": {"name": "Main", "music": ")" + root + R"(/music"}}})");
        ASSERT_TRUE(libraries::loadLibraries(root + "/libraries.json"));
        // The live lists outlast the fixture, so they are emptied both before and after a test.
        setJobs({});
        setDeletes({});
    }
    void TearDown() override {
        setJobs({});
        setDeletes({});
        fs::remove_all(root);
    }


    std::string root;
};

TEST_F(DeletedImportsTest, MarkDeletedTakesJobsWhoseAlbumFolderADeletionEmptied) {
    const std::string music = root + "/music";
    struct Case {
        const char* name;
        const char* kind;
        const char* artist;
        const char* title;
        std::optional<std::string> libDir;
        const char* state;
        // An offset in milliseconds: -1 is a job finished just before the deletion ended, +1 one
        // finished just after it, whose songs that deletion cannot have taken.
        std::int64_t doneAt;  // relative to the deletion
        std::vector<std::string> moved;
        std::string deleteRoot;
        bool songsLeft;
        bool deleted;
        bool driveAway = false;  // the music folder cannot be read while marking
    };
    // Here the accent is a separate character, U+0301, after a plain e, while the fill row's
    // libDir has the composed é. The two match only once normalized. The slash also ends the hex
    // escape.
    const std::string nfdDir = "Beyonce\xcc\x81/Lemonade";
    const Case cases[] = {
        {"album by title and artist", "album", "Artist", "Album (Remastered)", {}, "in_library", -1,
         {"Artist/Album/01.flac"}, music, false, true},
        {"needs review counts too", "album", "Artist", "Album", {}, "needs_review", -1, {"Artist/Album/01.flac"}, music,
         false, true},
        {"one artist of a credit inside the parent path", "album", "Other & Artist", "Album", {}, "in_library", -1,
         {"Artist Quartet/Album/01.flac"}, music, false, true},
        {"an absolute moved path inside the library", "album", "Artist", "Album", {}, "in_library", -1,
         {music + "/Artist/Album/01.flac"}, music, false, true},
        {"another artist", "album", "Someone", "Album", {}, "in_library", -1, {"Artist/Album/01.flac"}, music, false,
         false},
        {"a live album is another album", "album", "Artist", "Album (Live)", {}, "in_library", -1,
         {"Artist/Album/01.flac"}, music, false, false},
        {"the folder still holds a song", "album", "Artist", "Album", {}, "in_library", -1, {"Artist/Album/01.flac"},
         music, true, false},
        {"deleted before the job was done", "album", "Artist", "Album", {}, "in_library", +1,
         {"Artist/Album/01.flac"}, music, false, false},
        {"another library's deletion", "album", "Artist", "Album", {}, "in_library", -1, {"Artist/Album/01.flac"},
         root + "/elsewhere", false, false},
        {"a failed job is left alone", "album", "Artist", "Album", {}, "failed", -1, {"Artist/Album/01.flac"}, music,
         false, false},
        {"a path outside the library", "album", "Artist", "Album", {}, "in_library", -1, {"../Artist/Album/01.flac"},
         music, false, false},
        {"fill by its folder, compared in NFC", "fill", "", "", "Beyoncé/Lemonade", "in_library", -1,
         {nfdDir + "/01.flac"}, music, false, true},
        {"fill of another folder", "fill", "Artist", "Album", "Artist/Other", "in_library", -1, {"Artist/Album/01.flac"},
         music, false, false},
        {"fill without a folder", "fill", "Artist", "Album", {}, "in_library", -1, {"Artist/Album/01.flac"}, music,
         false, false},
        {"the music drive away: nothing is proved", "album", "Artist", "Album", {}, "in_library", -1,
         {"Artist/Album/01.flac"}, music, true, false, true},
    };
    // One clock reading serves all rows, so the offsets between job and deletion stay exact.
    const std::int64_t at = state::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh tree, an 02.flac written for one row would keep the album folder
        // occupied in the next.
        fs::remove_all(music);
        fs::create_directories(music + "/Artist/Album");
        fs::create_directories(music + "/Artist Quartet/Album");
        fs::create_directories(music + "/" + nfdDir);
        // A cover picture alone must not count as a song: rows expecting "deleted" for this folder
        // pass with it present.
        write(music + "/Artist/Album/cover.jpg", "x");
        if (c.songsLeft) write(music + "/Artist/Album/02.flac", "x");
        Job j{.id = "md1", .kind = c.kind, .lib = "main", .libDir = c.libDir, .title = c.title, .artist = c.artist,
              .state = c.state, .note = "In your library"};
        j.doneAt = at + c.doneAt;
        setJobs({j});
        // d1 was requested 5000 ms before it ended, so a job at -1 finished after the request and
        // is still expected to be marked: the end time decides. d2 names the same album in the
        // right library but is pending, so rows such as the one with another library's root would
        // fail if unfinished requests counted.
        setDeletes({{.id = "d1", .kind = "album", .state = "done", .at = at - 5000, .doneAt = at, .root = c.deleteRoot,
                     .moved = c.moved},
                    {.id = "d2", .kind = "album", .state = "pending", .at = at + 5000, .root = music,
                     .moved = {"Artist/Album/01.flac"}}});
        // With the music folder renamed, the album folder cannot be found at all, which must not
        // be taken for an emptied one. 02.flac is still there under the other name.
        if (c.driveAway) fs::rename(music, music + ".away");
        deletes::markDeleted();
        if (c.driveAway) fs::rename(music + ".away", music);
        const Job after = test::jobNamed("md1");
        EXPECT_EQ(after.state, c.deleted ? "deleted" : c.state);
        EXPECT_EQ(after.note, c.deleted ? "Deleted from your library" : "In your library");
        // Marking changes state and note but must keep the time the import finished.
        EXPECT_EQ(after.doneAt, j.doneAt);
    }
}

}  // namespace
}  // namespace groovance
