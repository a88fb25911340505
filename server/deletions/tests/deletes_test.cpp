/*
 * Runs the deletion code against real files, SQLite databases and file locks in a scratch folder,
 * then checks what is left on disk, in the request list and in deletes.json. The base fixture
 * gives a data folder and one library; the removal fixture adds Navidrome's tables, a beets path
 * and a second library. Its remove() queues a working request under the state lock, picks the
 * library by its music folder and hands both to removeSongs, whose results are read back from that
 * same request. Settings, libraries, requests and jobs are shared by the whole process, so a test
 * has to reset whatever it fills.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/core/settings.h"
#include "server/deletions/deleted_imports.h"
#include "server/deletions/deletes.h"
#include "server/deletions/removal.h"
#include "server/imports/jobs.h"
#include "server/music/db.h"
#include "server/music/libraries.h"
#include "server/state/state.h"
#include "server/deletions/tests/delete_list.h"
#include "base/tests/scratch.h"

namespace groovance {
namespace {

using test::setDeletes;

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
        // The stream is a temporary and closes at the end of this statement, so the text is on
        // disk before it is loaded. The music path ends in a slash, which loading drops: roots are
        // later compared with root + "/music".
        std::ofstream(root + "/libraries.json")
            << R"({"Libraries": {"main": {"name": "Main", "music": ")" << root << R"(/music/"}}})";
        ASSERT_TRUE(libraries::loadLibraries(root + "/libraries.json"));
        setDeletes({});
    }
    // The request list outlives the fixture, so it is emptied here or the next test would begin
    // with this one's requests.
    void TearDown() override {
        setDeletes({});
        fs::remove_all(root);
    }

    // The temporary stream closes before the function returns, so a load right after it sees the
    // full text.
    void writeFile(const std::string& text) const { std::ofstream(settings().data + "/deletes.json") << text; }

    std::string root;
};

// The two requests differ in what is left at its default. In the expected text the bare one still
// has name, sub and cover as empty strings and count as 0, while note, doneAt, ids, root, moved
// and beets are absent. An empty plan is left out of both.
TEST_F(DeletesTest, SavedCompactInKeyOrderLeavingOutOnlyTheOmittableKeys) {
    Delete full{.id = "d1", .kind = "album", .target = "al-1", .name = "Album", .sub = "Artist", .cover = "c.jpg",
                .state = "done", .note = "Navidrome will catch up at its next scan", .at = 1, .runAt = 8001,
                .doneAt = 9000, .count = 2, .ids = {"s1", "s2"}, .root = "/m", .moved = {"A/B/1.flac"}, .beets = 2};
    full.creds = Creds{.u = "owner"};  // never written
    Delete bare{.id = "d0", .kind = "song", .target = "s9", .state = "pending", .at = 5, .runAt = 8005};
    setDeletes({full, bare});
    deletes::saveDeletes();
    // The whole text is compared, so a new space, another key order or a trailing newline breaks
    // this test.
    EXPECT_EQ(slurp(deletes::deletesFile()),
              R"([{"id":"d1","kind":"album","target":"al-1","name":"Album","sub":"Artist","cover":"c.jpg",)"
              R"("state":"done","note":"Navidrome will catch up at its next scan","at":1,"runAt":8001,"doneAt":9000,)"
              R"("count":2,"ids":["s1","s2"],"root":"/m","moved":["A/B/1.flac"],"beets":2},)"
              R"({"id":"d0","kind":"song","target":"s9","name":"","sub":"","cover":"","state":"pending","at":5,)"
              R"("runAt":8005,"count":0}])");
    EXPECT_FALSE(fs::exists(deletes::deletesFile() + ".tmp"));
}

TEST_F(DeletesTest, LoadingRunsInterruptedDeletionsAgainAndFillsMissingRoots) {
    // One entry for each state that loading treats in its own way. The second has capitals in "ID"
    // and "Kind" and a key nobody knows: the first are matched regardless of case, the other is
    // skipped without the file counting as unreadable.
    writeFile(R"([{"id":"w1","kind":"album","state":"working","at":1,"runAt":2,"root":"/other","ids":["a"]},
                  {"ID":"p1","Kind":"song","state":"pending","at":3,"runAt":4,"unknown":true},
                  {"id":"d1","state":"done","at":5,"doneAt":6,"moved":["A/B/x.flac"]},
                  {"id":"u1","state":"undone","at":7}])");
    deletes::loadDeletes();
    const auto got = test::currentDeletes();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].state, "pending");  // interrupted: runs again, at once
    EXPECT_EQ(got[0].root, "/other");
    EXPECT_EQ(got[0].ids, std::vector<std::string>{"a"});
    EXPECT_EQ(got[1].id, "p1");
    EXPECT_EQ(got[1].kind, "song");
    EXPECT_EQ(got[1].root, root + "/music");  // the main library's cleaned music folder
    EXPECT_EQ(got[2].state, "done");
    EXPECT_EQ(got[3].state, "undone");
    // Credentials are not part of the file, so a request that comes from disk has none, even one
    // that will run again.
    for (const auto& d : got) EXPECT_FALSE(d.creds);
    EXPECT_FALSE(fs::exists(deletes::deletesFile() + ".unreadable"));

    std::lock_guard lock(state::stateLock());
    // Of the four only d1 is both done and has moved files: w1 and p1 are pending by now and u1
    // was undone. Its missing root is filled in here too.
    const auto done = deletes::finished();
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
    // Text broken as JSON gives nothing, not even the complete a1 object before the break. A wrong
    // type inside valid JSON costs only that value: a1 stays although its "at" is a word, and a2
    // after it is read as well.
    const Case cases[] = {
        {"no file", nullptr, {}, false},
        {"not JSON", R"([{"id":"a1","state":"pending"},)", {}, true},
        {"a value of the wrong type", R"([{"id":"a1","state":"pending","at":"soon"},{"id":"a2","state":"done"}])",
         {"a1", "a2"}, true},
        {"not a list", R"({"id":"a1"})", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go before each case, or an .unreadable file from the case before would
        // satisfy the check further down.
        fs::remove(deletes::deletesFile());
        fs::remove(deletes::deletesFile() + ".unreadable");
        if (c.text) writeFile(c.text);
        deletes::loadDeletes();
        std::vector<std::string> ids;
        for (const auto& d : test::currentDeletes()) ids.push_back(d.id);
        EXPECT_EQ(ids, c.kept);
        EXPECT_EQ(fs::exists(deletes::deletesFile() + ".unreadable"), c.setAside);
        if (c.setAside) {
            // The set-aside file is the original text unchanged, so nothing that could not be
            // decoded is lost.
            EXPECT_EQ(slurp(deletes::deletesFile() + ".unreadable"), c.text);
        }
        // What was kept survives the next start even before any change is saved.
        if (!c.kept.empty()) {
            // The list in memory is emptied first, so what the second load brings back has to come
            // from disk.
            setDeletes({});
            deletes::loadDeletes();
            EXPECT_EQ(test::currentDeletes().size(), c.kept.size());
        }
    }
}

TEST_F(DeletesTest, LibraryChangedMarksJobsWhoseAlbumWasDeleted) {
    // The album folder stays behind with just a cover in it. The job must be marked all the same,
    // so the folder's existence cannot be what decides.
    fs::create_directories(root + "/music/Artist/Album");
    std::ofstream(root + "/music/Artist/Album/cover.jpg") << "x";
    const std::int64_t at = state::now();
    {
        std::lock_guard lock(state::stateLock());
        jobs::list().clear();
        jobs::list().push_back(std::make_shared<jobs::Job>(jobs::Job{
            .id = "j1", .kind = "album", .lib = "main", .title = "Album", .artist = "Artist", .state = "in_library"}));
        // Times are in milliseconds. The import ended 1000 before now, and the deletion was asked
        // for 500 before now and ended now, so the deletion is the later of the two.
        jobs::list().front()->doneAt = at - 1000;
    }
    setDeletes({{.id = "d1", .kind = "album", .state = "done", .at = at - 500, .doneAt = at, .root = root + "/music",
                 .moved = {"Artist/Album/01.flac"}}});
    // Called with the state lock free; the test takes it only afterwards, to read the job.
    deletes::libraryChanged();
    std::lock_guard lock(state::stateLock());
    EXPECT_EQ(jobs::list().front()->state, "deleted");
    EXPECT_EQ(jobs::list().front()->note, "Deleted from your library");
    // Marking changes state and note but not the time, so the job still says when the import
    // ended.
    EXPECT_EQ(jobs::list().front()->doneAt, at - 1000);
    // TearDown empties the requests but not the jobs, so the test removes its own.
    jobs::list().clear();
}


// Runs SQL on a database file, creating it; the test fails on an error.
void exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    // On success err is still null, which sqlite3_free accepts.
    sqlite3_free(err);
    sqlite3_close(db);
}

// A music folder with its songs, a file outside it, Navidrome's and beets' databases, and two
// libraries (an ordinary one and one of the Music app's).
class RemovalTest : public DeletesTest {
protected:
    void SetUp() override {
        // Comes first because it sets root, from which all the paths below are built.
        DeletesTest::SetUp();
        music = root + "/music";
        settings().navidromeDB = root + "/navidrome.db";
        settings().beetsLock = root + "/beets.lock";
        // Replaces the libraries the base fixture loaded. The beets database is only named here,
        // not created: tests that need it build its tables, and the others remove songs with the
        // file absent.
        std::ofstream(root + "/libraries.json")
            << R"({"Libraries": {"main": {"name": "Main", "music": ")" << music << R"(", "beetsDb": ")" << root
            << R"(/beets.db"}, "apple": {"name": "Music", "music": ")" << root << R"(/apple", "apple": true}}})";
        ASSERT_TRUE(libraries::loadLibraries(root + "/libraries.json"));
        fs::create_directories(root + "/outside");
        song(root + "/outside/keep.mp3");
        // Library 1 is main's folder, again with a trailing slash. Library 2 is a folder that
        // libraries.json does not name, so its songs belong to no library of this server. The
        // media_file table stays empty until a test fills it.
        exec(settings().navidromeDB,
             "create table library (id integer primary key, path text);"
             "create table media_file (id text, path text, library_id integer, album_id text,"
             " album_artist_id text, missing integer default 0);"
             "insert into library values (1, '" + music + "/'), (2, '" + root + "/other');");
    }

    // Makes any file, covers and leftovers included, together with its folders. The tests tell
    // files apart by name alone; the content matters only for showing that keep.mp3 is untouched.
    static void song(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "audio";
    }
    // The list and the test share one object, so whatever the removal writes into the request is
    // visible through the returned pointer. All requests have the id "r1", so they are told apart
    // by pointer and not by id.
    std::shared_ptr<Delete> request(const std::string& at) {
        auto d = std::make_shared<Delete>(Delete{.id = "r1", .kind = "album", .state = "working", .root = at});
        std::lock_guard lock(state::stateLock());
        deletes::list().push_back(d);
        return d;
    }
    // Runs one removal as if Navidrome had listed these paths, each path also serving as the
    // song's id. The request stays in last for the checks that follow. The folder must be the
    // music folder of a loaded library, since the pointer looked up below is dereferenced without
    // a test.
    Result<> remove(const std::vector<std::string>& rels, const std::string& at = {}) {
        const std::string where = at.empty() ? music : at;
        std::vector<deletes::ndFile> songs;
        for (const auto& rel : rels) songs.push_back({.id = rel, .rel = rel});
        last = request(where);
        const Library* library = nullptr;
        for (const auto& l : libraries::libraryList())
            if (l.music == where) library = &l;
        return deletes::removeSongs(last, *library, songs);
    }

    std::string music;
    std::shared_ptr<Delete> last;
};

TEST_F(RemovalTest, NothingOutsideTheMusicFolderIsEverTouched) {
    song(music + "/A/B/01.mp3");
    // Two ways out of the library that look like paths inside it: a folder link, and a file link
    // lying among the songs.
    fs::create_directory_symlink(root + "/outside", music + "/A/away");
    fs::create_symlink(root + "/outside/keep.mp3", music + "/A/B/02 link.mp3");
    struct Case {
        std::string rel;
        std::string failure;  // empty: removed
    };
    // The second path steps up twice from A, past the music folder into root. "A/away/keep.mp3"
    // has no dots at all and passes any comparison of text; only following the link shows that it
    // ends outside.
    const Case cases[] = {
        {"../outside/keep.mp3", "path outside the library: ../outside/keep.mp3"},
        {"A/../../outside/keep.mp3", "path outside the library: A/../../outside/keep.mp3"},
        {root + "/outside/keep.mp3", "path outside the library: " + root + "/outside/keep.mp3"},
        {"A/away/keep.mp3", "path outside the library: A/away/keep.mp3"},
        {"..", "path outside the library: .."},
        {"A/B/02 link.mp3", ""},  // the link goes, never what it leads to
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto r = remove({c.rel});
        if (c.failure.empty()) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.failure);
            // A refused path must not be recorded as moved, or the request would claim a deletion
            // that did not happen.
            EXPECT_TRUE(last->moved.empty());
        }
        EXPECT_EQ(slurp(root + "/outside/keep.mp3"), "audio");
    }
    EXPECT_FALSE(fs::is_symlink(music + "/A/B/02 link.mp3"));
    EXPECT_TRUE(fs::exists(music + "/A/B/01.mp3"));
    // Another library's folder is no root to delete in.
    EXPECT_FALSE(deletes::libPath(root + "/other", "x.mp3"));
}

TEST_F(RemovalTest, FoldersLeftWithoutSongsAreTidiedAndOthersKept) {
    song(music + "/Artist/Album/01.mp3");
    song(music + "/Artist/Album/cover.jpg");
    song(music + "/Artist/Album/crate.json");
    song(music + "/Solo/One/01.flac");
    song(music + "/Solo/Two/01.flac");       // the artist folder keeps another album
    song(music + "/Box/Set/01.mp3");
    song(music + "/Box/Set/Extras/notes.txt");  // a subfolder with anything in it keeps its album folder
    song(music + "/Artist/Album/._01.mp3");  // the Mac's AppleDouble file, no song
    song(music + "/Discs/Album/CD1/01.mp3");
    song(music + "/Discs/Album/CD2/01.mp3");
    song(music + "/Loose.mp3");
    // Seven songs are asked for and six exist. Nothing on disk matches Gone/x.mp3, neither file
    // nor folder, and still the removal succeeds.
    ASSERT_TRUE(remove({"Artist/Album/01.mp3", "Discs/Album/CD1/01.mp3", "Discs/Album/CD2/01.mp3", "Solo/One/01.flac",
                        "Box/Set/01.mp3", "Loose.mp3", "Gone/x.mp3"}));
    // Once 01.mp3 is gone, the cover, crate.json and the "._" file are all that is left of the
    // album. They go with its folder, and then the artist folder is empty and goes too.
    EXPECT_FALSE(fs::exists(music + "/Artist"));
    EXPECT_FALSE(fs::exists(music + "/Discs"));  // every folder the discs leave empty
    EXPECT_FALSE(fs::exists(music + "/Solo/One"));
    EXPECT_TRUE(fs::exists(music + "/Solo/Two/01.flac"));
    EXPECT_TRUE(fs::exists(music + "/Box/Set/Extras/notes.txt"));
    // Loose.mp3 lay directly in the music folder, so tidying starts at the root itself, which must
    // stay.
    EXPECT_TRUE(fs::exists(music));
    // A file already gone counts as moved: the deletion of it happened.
    EXPECT_EQ(last->moved.size(), 7u);
    // The path is in the saved list too, so a restart still knows about it.
    EXPECT_NE(slurp(deletes::deletesFile()).find("Gone/x.mp3"), std::string::npos);
}

TEST_F(RemovalTest, DeletingOneSongNeverTakesTheOtherFilesOfItsFolder) {
    struct Case {
        const char* name;
        std::vector<std::string> others;  // beside "01.mp3"; a trailing "/" is an empty folder
        bool tidied;
    };
    // A folder is tidied when all that remains is known to be a leftover, not when no known song
    // format remains. README and back.jpg therefore keep it, while cover.jpg and Folder.PNG,
    // whatever their case, do not. One kept file is enough to keep all the others.
    const Case cases[] = {
        {"songs in formats an upload never has", {"02 Second.wv", "03 Third.wma", "04 Fourth.oga", "booklet.pdf"}, false},
        {"wavpack", {"02.wv"}, false},
        {"windows media", {"02.WMA"}, false},
        {"ogg audio", {"02.oga"}, false},
        {"monkey's audio", {"02.ape"}, false},
        {"a booklet", {"booklet.pdf"}, false},
        {"a name without extension", {"README"}, false},
        {"a picture that is no cover", {"back.jpg"}, false},
        {"a hidden song", {".02.flac"}, false},
        {"a subfolder with a file", {"Scans/back.jpg"}, false},
        {"only leftovers", {"cover.jpg", "Folder.PNG", "front.jpeg", "crate.json", "crate.failed", "result.json",
                            ".DS_Store", "._01.mp3", ".copying-mz1abc2f3e4d5", "Empty/"}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an artist folder of its own, T1 to T11, so what one case leaves behind
        // cannot keep or empty the folder of another.
        const std::string rel = "T" + std::to_string(++n) + "/Album";
        const std::string folder = music + "/" + rel;
        song(folder + "/01.mp3");
        for (const auto& other : c.others) {
            if (other.ends_with("/")) fs::create_directories(folder + "/" + other);
            else song(folder + "/" + other);
        }
        ASSERT_TRUE(remove({rel + "/01.mp3"}));
        EXPECT_FALSE(fs::exists(folder + "/01.mp3"));
        EXPECT_EQ(last->moved, std::vector<std::string>{rel + "/01.mp3"});
        // The artist folder is checked, one level above the album: it goes only if the album
        // folder went first.
        EXPECT_EQ(fs::exists(music + "/T" + std::to_string(n)), !c.tidied);
        if (!c.tidied) {
            for (const auto& other : c.others) EXPECT_TRUE(fs::exists(folder + "/" + other)) << other;
        }
    }
    // A link to a folder keeps the folder it lies in, and what it leads to is never looked into.
    song(music + "/Linked/Album/01.mp3");
    fs::create_directory_symlink(root + "/outside", music + "/Linked/Album/away");
    ASSERT_TRUE(remove({"Linked/Album/01.mp3"}));
    EXPECT_TRUE(fs::is_symlink(music + "/Linked/Album/away"));
    EXPECT_EQ(slurp(root + "/outside/keep.mp3"), "audio");
}

TEST_F(RemovalTest, AMusicAppFolderGoesToTheTrashAndKeepsWhatTheUserLeftInIt) {
    // The Trash lies under XDG_DATA_HOME, so this must be set before the removal; it keeps the
    // test's files out of the real Trash of whoever runs it.
    setenv("XDG_DATA_HOME", (root + "/xdg").c_str(), 1);
    const std::string apple = root + "/apple";
    song(apple + "/Artist/Album/01.m4a");
    song(apple + "/Artist/Album/Folder.jpg");
    song(apple + "/Other/Album/01.m4a");
    song(apple + "/Other/Album/.DS_Store");
    ASSERT_TRUE(remove({"Artist/Album/01.m4a", "Other/Album/01.m4a"}, apple));
    EXPECT_FALSE(fs::exists(apple + "/Artist/Album/01.m4a"));
    // The rule is stricter here than in an ordinary library, where a file called Folder.jpg counts
    // as a leftover. In a Music app folder it stays and keeps its album folder, while a .DS_Store
    // does not.
    EXPECT_TRUE(fs::exists(apple + "/Artist/Album/Folder.jpg"));
    EXPECT_FALSE(fs::exists(apple + "/Other"));
    // Both songs are called 01.m4a and the Trash holds its files side by side, so one of them has
    // to get another name. Only the plain name is checked.
    EXPECT_TRUE(fs::exists(root + "/xdg/Trash/files/01.m4a"));
    unsetenv("XDG_DATA_HOME");
}

TEST_F(RemovalTest, BeetsForgetsSongsByEitherPathFormAndAlbumsLeftEmpty) {
    const std::string beets = root + "/beets.db";
    // Items 1, 3 and 4 have absolute paths and item 2 one relative to the music folder; item 5
    // lies elsewhere and has no album. Paths are cast to blobs because SQLite never finds a text
    // equal to a blob, so a lookup with a text value would match nothing.
    exec(beets,
         "create table items (id integer primary key, path blob, album_id integer, title text);"
         "create table albums (id integer primary key, album text);"
         "create table item_attributes (id integer primary key, entity_id integer, key text, value text);"
         "create table album_attributes (id integer primary key, entity_id integer, key text, value text);"
         "insert into albums values (1, 'Gone'), (2, 'Kept');"
         "insert into items values (1, cast('" + music + "/A/Gone/01.mp3' as blob), 1, 'a'),"
         " (2, cast('A/Gone/02.mp3' as blob), 1, 'b'), (3, cast('" + music + "/A/Kept/01.mp3' as blob), 2, 'c'),"
         " (4, cast('" + music + "/A/Kept/02.mp3' as blob), 2, 'd'), (5, cast('/elsewhere/01.mp3' as blob), null, 'e');"
         "insert into item_attributes (entity_id, key, value) values (1, 'gv', 'x'), (2, 'gv', 'x'), (3, 'gv', 'x');"
         "insert into album_attributes (entity_id, key, value) values (1, 'gv', 'x'), (2, 'gv', 'x');");
    // Four paths are given and three match: "Nothing.mp3" is no error and is not counted.
    auto forgot = deletes::beetsForget({"A/Gone/01.mp3", "A/Gone/02.mp3", "A/Kept/01.mp3", "Nothing.mp3"}, music);
    ASSERT_TRUE(forgot) << forgot.error().message;
    EXPECT_EQ(*forgot, 3);
    auto db = db::openDB(beets, db::Mode::read);
    ASSERT_TRUE(db);
    auto ids = [&](const char* sql) {
        std::vector<std::string> out;
        auto rows = db->query(sql);
        for (auto& row : *rows) out.push_back(row[0]);
        return out;
    };
    // Album 1 lost items 1 and 2, its only ones, and goes along with its attributes. Album 2 lost
    // item 3 but still has item 4, so it stays.
    EXPECT_EQ(ids("select id from items order by id"), (std::vector<std::string>{"4", "5"}));
    EXPECT_EQ(ids("select id from albums"), std::vector<std::string>{"2"});
    EXPECT_EQ(ids("select entity_id from item_attributes"), std::vector<std::string>{});
    EXPECT_EQ(ids("select entity_id from album_attributes"), std::vector<std::string>{"2"});
    // Closes the reader before the same file gets a trigger and another row.
    db->close();

    // A database that refuses the change is left as it was.
    exec(beets, "create trigger refuse before delete on albums begin select raise(abort, 'no'); end;"
                "insert into items values (6, cast('" + music + "/B/01.mp3' as blob), 2, 'f');");
    // Items 4 and 6 are all that album 2 has, so forgetting both empties it, and deleting the
    // album sets off the trigger.
    auto refused = deletes::beetsForget({"B/01.mp3", "A/Kept/02.mp3"}, music);
    ASSERT_FALSE(refused);
    auto again = db::openDB(beets, db::Mode::read);
    // Items 4, 5 and 6 are all still there. The trigger's abort undoes only the statement it
    // stopped, so the item deletions before it come back only if the whole change is one
    // transaction.
    EXPECT_EQ(again->query("select count(*) from items")->at(0)[0], "3");
}

TEST_F(RemovalTest, ASongThatStopsTheRemovalLeavesNoTraceOfTheOnesBefore) {
    song(music + "/A/B/01.mp3");
    exec(root + "/beets.db",
         "create table items (id integer primary key, path blob, album_id integer);"
         "create table albums (id integer primary key);"
         "create table item_attributes (id integer primary key, entity_id integer);"
         "create table album_attributes (id integer primary key, entity_id integer);"
         "insert into albums values (1); insert into items values (1, cast('" + music + "/A/B/01.mp3' as blob), 1);");
    // The order matters: the good song comes first, so it is already gone when the second is
    // refused.
    auto r = remove({"A/B/01.mp3", "../outside/keep.mp3"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "path outside the library: ../outside/keep.mp3");
    // The failure does not cut off the work for what did go: the first song is recorded, beets
    // forgets it and its empty folders are removed, although the call returns an error.
    EXPECT_EQ(last->moved, std::vector<std::string>{"A/B/01.mp3"});
    EXPECT_EQ(last->beets, 1);
    EXPECT_FALSE(fs::exists(music + "/A"));
    EXPECT_EQ(slurp(root + "/outside/keep.mp3"), "audio");
}

TEST_F(RemovalTest, ADeletionCutShortIsFinishedFromItsPlanAndCountedOnce) {
    exec(root + "/beets.db",
         "create table items (id integer primary key, path blob, album_id integer);"
         "create table albums (id integer primary key);"
         "create table item_attributes (id integer primary key, entity_id integer);"
         "create table album_attributes (id integer primary key, entity_id integer);"
         "insert into albums values (1); insert into items values"
         " (1, cast('" + music + "/A/B/01.mp3' as blob), 1), (2, cast('" + music + "/A/B/02.mp3' as blob), 1),"
         " (3, cast('" + music + "/A/B/03.mp3' as blob), 1);");
    for (const char* name : {"01.mp3", "02.mp3", "03.mp3"}) song(music + "/A/B/" + name);
    const Library& main = libraries::mainLibrary();
    // What Navidrome would list for the album; the second part of the test passes only some of it.
    const std::vector<deletes::ndFile> listed = {{.id = "s1", .rel = "A/B/01.mp3"}, {.id = "s2", .rel = "A/B/02.mp3"},
                                                 {.id = "s3", .rel = "A/B/03.mp3"}};

    // Planned with the beets items and written down, here by a run whose beets change fails.
    auto first = request(music);
    // Lets beets' items be looked up but not deleted, so the run gets as far as its plan and then
    // fails.
    exec(root + "/beets.db", "create trigger refuse before delete on items begin select raise(abort, 'no'); end;");
    ASSERT_FALSE(deletes::removeSongs(first, main, listed));
    EXPECT_EQ(first->beets, 0);
    // The plan holds each path with its beets row ids and is on disk despite the failure. A later
    // run can finish from it even when Navidrome no longer lists the songs.
    const std::string stored = slurp(deletes::deletesFile());
    EXPECT_NE(stored.find(R"("plan":[{"rel":"A/B/01.mp3","beets":[1]},{"rel":"A/B/02.mp3","beets":[2]},)"
                          R"({"rel":"A/B/03.mp3","beets":[3]}])"),
              std::string::npos)
        << stored;
    exec(root + "/beets.db", "drop trigger refuse;");

    // Killed after two files went, before beets forgot them: Navidrome lists only the third.
    auto cut = request(music);
    {
        std::lock_guard lock(state::stateLock());
        // The state a killed run leaves: a full plan, but moved names only 01.mp3, as if the run
        // had stopped after 02.mp3 went and before that was noted.
        cut->plan = first->plan;
        cut->plan.push_back({.rel = "Left/Gone/01.mp3"});  // cut short after its album folder went
        cut->moved = {"A/B/01.mp3"};
    }
    // Makes sure the third file is on disk, as the killed run never got to it.
    song(music + "/A/B/03.mp3");
    // Left is an empty artist folder whose album folder Gone no longer exists, so tidying has to
    // climb past a folder that is missing.
    fs::create_directories(music + "/Left");
    for (int run = 0; run < 2; ++run) {  // and again, as after a restart while Navidrome rescans
        SCOPED_TRACE(run);
        // The first run is given only the third song and must take the others from the plan. The
        // second is given all three again, as from a Navidrome that has not rescanned, with
        // nothing left to do.
        ASSERT_TRUE(deletes::removeSongs(cut, main, run == 0 ? std::vector<deletes::ndFile>{listed[2]} : listed));
        // The same four paths after both runs: one that is already in moved is not added again.
        EXPECT_EQ(cut->moved, (std::vector<std::string>{"A/B/01.mp3", "A/B/02.mp3", "A/B/03.mp3", "Left/Gone/01.mp3"}));
        // Stays 3 in the second run, which finds no beets items any more; it neither doubles to 6
        // nor falls back to 0.
        EXPECT_EQ(cut->beets, 3);
        EXPECT_FALSE(fs::exists(music + "/A"));
        EXPECT_FALSE(fs::exists(music + "/Left"));
        EXPECT_TRUE(fs::exists(music));
        auto db = db::openDB(root + "/beets.db", db::Mode::read);
        ASSERT_TRUE(db);
        EXPECT_EQ(db->query("select count(*) from items")->at(0)[0], "0");
        EXPECT_EQ(db->query("select count(*) from albums")->at(0)[0], "0");
    }
}

TEST_F(RemovalTest, WaitsForTheImportSidesLockAndSaysSo) {
    // A flock belongs to the open file and not to the process, so a second open of the same path
    // competes with this one even within one program.
    const int held = ::open(settings().beetsLock.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto d = request(music);
    std::thread release([&] {
        // Holds the lock for 2.2 seconds, which gives the waiting side time to write its note. The
        // note is read just before the lock is let go, under the state lock because another thread
        // writes it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        std::lock_guard lock(state::stateLock());
        EXPECT_EQ(d->note, "Waiting for the library import to finish");
        ::close(held);
    });
    bool ran = false;
    auto r = deletes::withBeetsLock(d, [&]() -> Result<> {
        ran = true;
        // Held now: nobody else gets it.
        const int other = ::open(settings().beetsLock.c_str(), O_WRONLY);
        // LOCK_NB makes the attempt fail at once; without it the call would wait for a lock that
        // this very callback keeps held.
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
        return {};
    });
    // Joined before the checks, so the other thread is through with the request when its note is
    // read without the lock.
    release.join();
    EXPECT_TRUE(r);
    EXPECT_TRUE(ran);
    // The waiting note is cleared once the lock is obtained.
    EXPECT_EQ(d->note, "");
}

TEST_F(RemovalTest, AskingFindsTheLibrarysSongsAndSpacesRequestsOut) {
    // Two songs of album "al" count, s1 and s2: s3 is marked missing and s4 is in the other
    // library. s5 is by the same artist on another album, which matters for the artist request
    // below.
    exec(settings().navidromeDB,
         "insert into media_file (id, path, library_id, album_id, album_artist_id, missing) values"
         " ('s1', 'A/B/01.mp3', 1, 'al', 'ar', 0), ('s2', 'A/B/02.mp3', 1, 'al', 'ar', 0),"
         " ('s3', 'A/B/03.mp3', 1, 'al', 'ar', 1), ('s4', 'X/Y/01.mp3', 2, 'al', 'ar', 0),"
         " ('s5', 'A/C/01.mp3', 1, 'al2', 'ar', 0);");
    Who owner{.user = "owner", .lib = &libraries::mainLibrary(), .own = &libraries::mainLibrary(), .all = true};
    // The name is 300 characters long and is stored cut to 200.
    auto album = deletes::addDelete({.kind = "album", .id = "al", .name = std::string(300, 'n')}, owner);
    ASSERT_TRUE(album);
    EXPECT_EQ(album->count, 2);  // neither the missing song nor the other library's
    EXPECT_EQ(album->name.size(), 200u);
    EXPECT_EQ(album->runAt, album->at + 8000);
    // The same album, and a song of it, answer the waiting request.
    EXPECT_EQ(deletes::addDelete({.kind = "album", .id = "al"}, owner)->id, album->id);
    // s2 is among the songs the waiting album request already covers, so no second request is
    // made.
    EXPECT_EQ(deletes::addDelete({.kind = "song", .id = "s2"}, owner)->id, album->id);
    // A new one runs after every waiting one; the artist has a song the album request lacks.
    auto artist = deletes::addDelete({.kind = "artist", .id = "ar"}, owner);
    ASSERT_TRUE(artist);
    EXPECT_NE(artist->id, album->id);
    // Run times stay in order even for requests made in the same millisecond: if the album was
    // asked for at 0 and runs at 8000, an artist asked for at 0 runs no earlier than 8001.
    EXPECT_GE(artist->runAt, album->runAt + 1);
    // The newest request is at the front; the steps below rely on this when they reach the
    // artist's through front().
    EXPECT_EQ(test::currentDeletes().front().id, artist->id);
    EXPECT_EQ(deletes::addDelete({.kind = "song", .id = "s3"}, owner).error().message, "Already gone from the library");
    EXPECT_EQ(deletes::addDelete({.kind = "genre", .id = "x"}, owner).error().status, 400);

    // Someone else may not delete in the main library, nor undo there.
    Who guest{.user = "guest", .lib = &libraries::mainLibrary(), .own = libraries::libNamed("apple")};
    EXPECT_EQ(deletes::addDelete({.kind = "album", .id = "al"}, guest).error().status, 403);
    EXPECT_EQ(deletes::undoDelete(album->id, guest).error().message, "not found");

    // Undoing works once, while the request is pending; the second try finds it undone.
    EXPECT_EQ(deletes::undoDelete(album->id, owner)->state, "undone");
    EXPECT_EQ(deletes::undoDelete(album->id, owner).error().message, "Too late to undo");
    {
        std::lock_guard lock(state::stateLock());
        deletes::list().front()->state = "working";
    }
    EXPECT_EQ(deletes::undoDelete(artist->id, owner).error().message, "Already deleting");
    {
        // Pending again after a restart, with files already gone.
        std::lock_guard lock(state::stateLock());
        deletes::list().front()->state = "pending";
        // A plan means that a run has already begun, so undoing is refused although the state says
        // pending.
        deletes::list().front()->plan = {{.rel = "A/B/01.mp3"}};
    }
    EXPECT_EQ(deletes::undoDelete(artist->id, owner).error().message, "Already deleting");
    // The undone album request is still listed beside the artist's; only pruning takes it out.
    EXPECT_EQ(deletes::listDeletes(libraries::mainLibrary()).size(), 2u);
    EXPECT_TRUE(deletes::listDeletes(*libraries::libNamed("apple")).empty());
}

TEST_F(RemovalTest, PruningDropsOnlyOldFinishedRequests) {
    const std::int64_t now = state::now(), day = 86400000;
    // The limit lies between 29 and 31 days and counts from the end of a request: "recent" is 40
    // days old but ended 29 days ago, so it stays. "undone" has no end time and is judged by when
    // it was asked for. "waiting" is as old as the oldest and stays because it has not run.
    setDeletes({{.id = "old", .state = "done", .at = now - 40 * day, .doneAt = now - 31 * day},
                {.id = "recent", .state = "failed", .at = now - 40 * day, .doneAt = now - 29 * day},
                {.id = "waiting", .state = "pending", .at = now - 40 * day},
                {.id = "undone", .state = "undone", .at = now - 31 * day}});
    deletes::prune();
    std::vector<std::string> ids;
    for (const auto& d : test::currentDeletes()) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"recent", "waiting"}));
    EXPECT_NE(slurp(deletes::deletesFile()).find("recent"), std::string::npos);
}

}  // namespace
}  // namespace groovance
