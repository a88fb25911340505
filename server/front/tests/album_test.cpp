/*
 * Checks that album::whereIs turns a song or album id into a path on disk only for a caller who
 * may see it. Each test gets a small SQLite database whose library rows point at the folders of
 * the two-library fixture, and settings().navidromeDB leads the lookup to it. A table of callers
 * and ids then expects either one exact path or the same 404. A last test swaps in a database that
 * cannot be opened and expects a different kind of error.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/core/settings.h"
#include "server/front/album.h"
#include "server/music/libraries.h"
#include "server/music/tests/two_libraries.h"

namespace groovance {
namespace {

namespace fs = std::filesystem;

// A database of Navidrome's shape with just the columns the lookup reads.
class WhereTest : public test::TwoLibraries {
protected:
    void SetUp() override {
        // The base set-up runs before root is used in the database path and the library rows.
        TwoLibraries::SetUp();
        settings().navidromeDB = root + "/navidrome.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(settings().navidromeDB.c_str(), &db), SQLITE_OK);
        // Main's path ends in a slash and Anna's does not, so the lookup has to cope with both.
        // Album al6 has one song at the top of the library and one three folders down, which
        // leaves the library folder as their only common parent.
        const std::string sql =
            "CREATE TABLE library (id integer primary key, name text, path text);"
            "CREATE TABLE media_file (id text, path text, album text, album_artist text, album_id text,"
            " library_id integer, missing bool default false);"
            "INSERT INTO library VALUES (1, 'Main', '" + root + "/main/'), (2, 'Anna', '" + root + "/anna'),"
            " (3, 'Elsewhere', '/srv/other');"
            "INSERT INTO media_file VALUES"
            " ('s1', 'Marta Vell/Harbour Lights/CD1/01 A.flac', 'Harbour Lights', 'Marta Vell', 'al1', 1, 0),"
            " ('s2', 'Marta Vell/Harbour Lights/CD2/01 B.flac', 'Harbour Lights', 'Marta Vell', 'al1', 1, 0),"
            " ('s3', 'Marta Vell/Harbour Lights/CD3/01 C.flac', 'Harbour Lights', 'Marta Vell', 'al1', 1, 1),"
            " ('s4', 'Quiet/Night/01 D.flac', 'Night', 'Quiet', 'al2', 1, 0),"
            " ('s5', 'Quiet/Night/02 E.flac', 'Night', 'Quiet', 'al2', 1, 0),"
            " ('s6', 'Anna Band/Song/01 F.m4a', 'Song', 'Anna Band', 'al3', 2, 0),"
            " ('s7', 'X/Y/01 G.flac', 'Y', 'X', 'al4', 3, 0),"
            " ('s8', '../../escape.flac', 'Z', 'X', 'al5', 1, 0),"
            " ('s9', 'Loose.flac', 'Loose', 'L', 'al6', 1, 0), ('s10', 'Deep/One/Two/x.flac', 'Loose', 'L', 'al6', 1, 0);";
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_close(db);
    }
    Who who(const char* own, bool all) {
        Who w;
        w.user = "someone";
        // The caller's own library is also the one being looked at; only `all` widens what may be
        // found.
        w.own = libraries::libNamed(own);
        w.lib = w.own;
        w.all = all;
        return w;
    }
};

TEST_F(WhereTest, FindsFilesAndAlbumFoldersTheCallerMaySee) {
    struct Case {
        const char* kind;
        const char* id;
        const char* own;
        bool all;
        std::string path;  // "" for 404
    };
    const Case cases[] = {
        {"song", "s1", "main", false, root + "/main/Marta Vell/Harbour Lights/CD1/01 A.flac"},
        {"album", "al1", "main", false, root + "/main/Marta Vell/Harbour Lights"},  // CD1 and CD2; CD3 missing
        {"album", "al2", "main", false, root + "/main/Quiet/Night"},
        {"album", "al6", "main", false, root + "/main"},  // never above the library folder
        {"song", "s6", "main", false, ""},                 // another person's library
        {"song", "s6", "main", true, root + "/anna/Anna Band/Song/01 F.m4a"},
        {"song", "s6", "anna", false, root + "/anna/Anna Band/Song/01 F.m4a"},
        {"song", "s7", "main", true, ""},  // a folder no library of ours has
        {"song", "s8", "main", true, ""},  // a path that leaves its library
        {"song", "s3", "main", true, ""},  // missing
        {"song", "nope", "main", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.id);
        auto got = album::whereIs(c.kind, c.id, who(c.own, c.all));
        // The refusals share one status and message, so an answer does not reveal whether an id is
        // unknown, missing or in another person's library.
        if (c.path.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().status, 404);
            EXPECT_EQ(got.error().message, "That is not in your library");
        } else {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, c.path);
        }
    }
}

TEST_F(WhereTest, AnUnreadableDatabaseIsTheError) {
    settings().navidromeDB = root + "/none.db";
    auto got = album::whereIs("song", "s1", who("main", true));
    ASSERT_FALSE(got);
    // Status 0 marks an internal fault, which keeps a broken database distinct from the 404 for a
    // song that is not there.
    EXPECT_EQ(got.error().status, 0);
    EXPECT_TRUE(got.error().message.starts_with("database: ")) << got.error().message;
}

}  // namespace
}  // namespace groovance
