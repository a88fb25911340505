/*
 * Exercises the import folder against real files in a scratch directory: listing audio folders,
 * guessing artist and album through an external interpreter, copying files into a job's stage, and
 * moving used files away afterwards. The fixture points the shared settings at that directory, and
 * the functions under test take their paths from there. A test builds a tree with put, calls into
 * inbox and then compares the tree, the job record or the number of interpreter runs. The Done
 * tests pass their Job directly, while the copy test also puts its job in the live list.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/core/settings.h"
#include "server/imports/inbox.h"
#include "server/imports/jobs.h"
#include "server/state/state.h"
#include "base/tests/scratch.h"

namespace groovance {

namespace {

namespace fs = std::filesystem;
using jobs::Job;
using test::slurp;

class InboxTest : public testing::Test {
protected:
    // The settings are shared by the whole process, so the paths are pointed below a fresh root
    // before a test body runs. The staging and python settings are left alone here; a test that
    // needs them sets them itself.
    void SetUp() override {
        root = test::scratchFolder("inbox_test");
        settings().inbox = root + "/Import";
        settings().code = root + "/code";
        settings().data = root + "/data";  // the log goes here
        fs::create_directories(settings().inbox);
        fs::create_directories(settings().data);
    }
    void TearDown() override { fs::remove_all(root); }

    // Creates files (and their folders) below the Import folder.
    void put(const std::vector<std::string>& paths) {
        // The content of a file is its own path, so a test can prove that a moved file is the
        // right one and not just one of the same name.
        for (const std::string& p : paths) {
            fs::create_directories(fs::path(settings().inbox + "/" + p).parent_path());
            std::ofstream(settings().inbox + "/" + p) << p;
        }
    }
    // Makes a stand-in interpreter that notes each run in root/runs, then runs the shell `body`;
    // answers how many times it ran.
    std::function<long()> fakePython(const std::string& body) {
        const std::string counter = root + "/runs", fake = root + "/fake-python";
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before anything can start it. The script appends a line per run, and the counter
        // file does not exist until the first run.
        std::ofstream(fake) << "#!/bin/sh\necho run >> " << counter << "\n" << body;
        fs::permissions(fake, fs::perms::owner_all);
        settings().python = fake;
        // The path is captured by value because the returned function outlives this call. It reads
        // the file afresh when asked, so a test can compare the count between steps.
        return [counter] {
            std::string s = slurp(counter);
            return static_cast<long>(std::count(s.begin(), s.end(), '\n'));
        };
    }
    // Looks at the entry itself without following a link, so a link whose target is gone would
    // still count as present.
    bool has(const std::string& p) { return fs::exists(fs::symlink_status(settings().inbox + "/" + p)); }

    // "folder: from>name, ..." per listed entry, a name shown only where it differs from the file's.
    static std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (const auto& f : inbox::inboxFolders()) {
            std::string line = f.folder + ":";
            for (const auto& file : f.files) {
                line += " " + file.from;
                // Album/CD1/01.flac named 1-01.flac shows as Album/CD1/01.flac>1-01.flac, while
                // Album/bonus.mp3 ends in /bonus.mp3 and shows bare. The second comparison is for
                // loose songs, whose path has no slash.
                if (!file.from.ends_with("/" + file.name) && file.from != file.name) line += ">" + file.name;
            }
            out.push_back(line);
        }
        return out;
    }

    std::string root;
};

TEST_F(InboxTest, FoldersAreFoundByTheDepthDiscAndHiddenRules) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> want;
    };
    // Whole vectors are compared, so the order counts as well as the content. Loose songs belong
    // to a folder with an empty name, hence the line that starts with a colon. The disc number
    // goes before the file name, which keeps the 01.flac of CD1 and that of CD2 apart in one
    // album.
    const Case cases[] = {
        {"loose songs at the top", {"b.mp3", "a.FLAC", "notes.txt", ".hidden.mp3"}, {": a.FLAC b.mp3"}},
        {"disc folders merge into their album",
         {"Album/CD1/01.flac", "Album/CD2/01.flac", "Album/cover.jpg"},
         {"Album: Album/CD1/01.flac>1-01.flac Album/CD2/01.flac>2-01.flac"}},
        {"own files first, then discs", {"Album/Disc 2/x.mp3", "Album/bonus.mp3"},
         {"Album: Album/bonus.mp3 Album/Disc 2/x.mp3>2-x.mp3"}},
        {"a disc folder at the top is an album of its own", {"CD1/01.flac"}, {"CD1: CD1/01.flac"}},
        {"four levels deep is listed, five is not", {"a/b/c/d/x.mp3", "a/b/c/d/e/y.mp3"}, {"a/b/c/d: a/b/c/d/x.mp3"}},
        {"_Imported and hidden folders are never entered",
         {"_Imported/A/x.mp3", ".hidden/x.mp3", "A/_Imported/x.mp3", "A/.git/x.mp3"},
         {}},
        {"natural order of folders", {"Album 10/x.mp3", "Album 2/x.mp3", "album 3/x.mp3"},
         {"Album 2: Album 2/x.mp3", "album 3: album 3/x.mp3", "Album 10: Album 10/x.mp3"}},
        {"a folder without audio is not listed, its subfolders are", {"Artist/cover.jpg", "Artist/Album/x.mp3"},
         {"Artist/Album: Artist/Album/x.mp3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settings().inbox);
        fs::create_directories(settings().inbox);
        put(c.files);
        EXPECT_EQ(shown(), c.want);
    }
}

// Covers a linked folder, a linked song at the top and a linked song inside a real folder. The
// targets exist and are .mp3 files, so being a link is the only reason to leave them out.
TEST_F(InboxTest, SymbolicLinksAreNeverFollowed) {
    put({"Real/x.mp3"});
    fs::create_directories(root + "/elsewhere/Album");
    std::ofstream(root + "/elsewhere/Album/secret.mp3") << "x";
    std::ofstream(root + "/elsewhere/loose.mp3") << "x";
    fs::create_directory_symlink(root + "/elsewhere/Album", settings().inbox + "/Linked");
    fs::create_symlink(root + "/elsewhere/loose.mp3", settings().inbox + "/loose.mp3");
    fs::create_symlink(root + "/elsewhere/loose.mp3", settings().inbox + "/Real/linked.mp3");
    EXPECT_EQ(shown(), std::vector<std::string>{"Real: Real/x.mp3"});
}

TEST_F(InboxTest, ListingStopsAt200AndGuessesOnlyWhenFilesChange) {
    for (int i = 0; i < 250; ++i) put({"f" + std::to_string(i) + "/x.mp3"});
    // A stand-in interpreter that counts its runs and answers the folder's name as the album.
    auto runs = fakePython("printf '{\"artist\": \"A\", \"album\": \"%s\"}' \"$(basename \"$3\")\"\n");

    auto items = inbox::inboxList();
    // Of the 250 folders found, 50 fall outside the limit and cost no interpreter run, so a huge
    // import folder cannot start a run per folder.
    ASSERT_EQ(items.size(), 200u);
    EXPECT_EQ(runs(), 200);
    EXPECT_EQ(items[0].folder, "f0");
    EXPECT_EQ(items[0].artist, "A");
    // The script prints the last part of its third argument, so this value shows that the guess
    // was made for this very folder.
    EXPECT_EQ(items[0].album, "f0");
    EXPECT_EQ(items[0].count, 1);
    EXPECT_FALSE(items[0].busy);
    EXPECT_EQ(json::encode(items[0]), R"({"folder":"f0","name":"f0","count":1,"artist":"A","album":"f0","busy":false})");

    (void)inbox::inboxList();
    EXPECT_EQ(runs(), 200);  // all cached
    // Only f0 gets a new file, so one folder of the 200 is guessed again and the other 199 answers
    // come from the cache.
    put({"f0/y.mp3"});
    items = inbox::inboxList();
    EXPECT_EQ(runs(), 201);
    EXPECT_EQ(items[0].count, 2);
}

TEST_F(InboxTest, AFailedGuessIsLeftEmptyAndNotTriedAgainUntilTheFilesChange) {
    put({"A/x.mp3", "B/x.mp3"});
    // The script writes to the error stream only and exits with 1. A failure is remembered like an
    // answer: two folders cost 2 runs, the repeated listing adds none, and the new file in B adds
    // one, so A is not retried even then.
    auto runs = fakePython("echo 'no idea' >&2\nexit 1\n");
    auto items = inbox::inboxList();
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) {
        EXPECT_EQ(item.artist, "");
        EXPECT_EQ(item.album, "");
        EXPECT_EQ(item.count, 1);
    }
    EXPECT_EQ(runs(), 2);
    (void)inbox::inboxList();
    EXPECT_EQ(runs(), 2);
    put({"B/y.mp3"});
    (void)inbox::inboxList();
    EXPECT_EQ(runs(), 3);
}

TEST_F(InboxTest, CopyTaskStopsWithAJobThatEndedDuringACopy) {
    const auto runs = fakePython("exit 1\n");
    settings().staging = root + "/staging";
    struct Case {
        const char* name;
        int slow;  // which file is a pipe whose copy lasts until the test ends the job
    };
    const Case cases[] = {{"during the first of two copies", 0}, {"during the last copy", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settings().inbox);
        fs::remove_all(settings().staging);
        put({"Album/01.flac", "Album/02.flac"});
        const std::vector<std::string> names = {"01.flac", "02.flac"};
        const std::string slow = settings().inbox + "/Album/" + names[c.slow];
        fs::remove(slow);
        ASSERT_EQ(::mkfifo(slow.c_str(), 0644), 0);
        auto live = std::make_shared<Job>();
        live->id = "job1";
        live->kind = "album";
        live->state = "downloading";
        live->inbox = "Album";
        fs::create_directories(live->stage());
        {
            std::lock_guard lock(state::stateLock());
            jobs::list() = {live};
        }
        std::vector<inbox::InboxFile> files;
        for (const auto& n : names) files.push_back({.from = "Album/" + n, .name = n});
        // The task uses live and files by reference, so it has to be joined before either goes out
        // of scope.
        std::thread task([&] { inbox::copyFiles(live, files); });
        int w = ::open(slow.c_str(), O_WRONLY);  // returns once the task is reading the pipe
        (void)jobs::change(live, [](Job& j) {
            // The job ends while the copy is still waiting, as neither a byte nor the end of the
            // file has reached the reader. Writing first could let the copy finish before the
            // change, and the case would no longer be covered.
            j.state = "failed";
            j.note = "The files stopped arriving";
        });
        ASSERT_EQ(::write(w, "x", 1), 1);
        ::close(w);
        task.join();
        EXPECT_EQ(live->state, "failed");
        EXPECT_EQ(live->note, "The files stopped arriving");
        EXPECT_FALSE(live->matching);
        EXPECT_TRUE(live->inboxFiles.empty());
        EXPECT_EQ(runs(), 0);  // never matched
        // With the first file slow, the job has ended before 02.flac gets its turn, so it must not
        // appear. With the second file slow, its copy was already under way and it stays in the
        // stage.
        EXPECT_EQ(fs::exists(live->stage() + "/02.flac"), c.slow == 1);
    }
    // The fixture does not empty the live list, so the last job is dropped here to keep it out of
    // later tests.
    std::lock_guard lock(state::stateLock());
    jobs::list().clear();
}

TEST_F(InboxTest, DoneMovesUsedFilesAndRemovesFoldersLeftEmpty) {
    put({"Album/01.flac", "Album/02.flac", "Album/CD2/05.flac", "Album/CD2/.DS_Store"});
    Job j;
    j.id = "job1";
    j.inbox = "Album";
    j.inboxFiles = {"Album/01.flac", "Album/02.flac", "Album/CD2/05.flac"};
    // The map holds names as staged, not paths in the import folder, so the song from CD2 is
    // listed with its disc number in front.
    j.map = {jobs::Match{.file = "01.flac"}, jobs::Match{.file = "2-05.flac"}};  // 02.flac was left out
    inbox::inboxDone(j);
    EXPECT_TRUE(has("_Imported/Album/01.flac"));
    EXPECT_TRUE(has("_Imported/Album/CD2/05.flac"));
    EXPECT_EQ(slurp(settings().inbox + "/_Imported/Album/CD2/05.flac"), "Album/CD2/05.flac");
    EXPECT_TRUE(has("Album/02.flac"));  // the file left out stays, and so does its folder
    EXPECT_FALSE(has("Album/01.flac"));
    EXPECT_FALSE(has("Album/CD2"));  // nothing but .DS_Store was left

    // The same folder again: the taken paths go below the new job's id, nothing is overwritten.
    put({"Album/01.flac"});
    j.id = "job2";
    j.inboxFiles = {"Album/01.flac", "Album/02.flac"};
    j.map = {jobs::Match{.file = "01.flac"}, jobs::Match{.file = "02.flac"}};
    inbox::inboxDone(j);
    // Only the path that is already taken moves aside: 01.flac goes below job2, while 02.flac
    // finds its usual place free and uses it.
    EXPECT_TRUE(has("_Imported/job2/Album/01.flac"));
    EXPECT_TRUE(has("_Imported/Album/02.flac"));
    EXPECT_TRUE(has("_Imported/Album/01.flac"));
    EXPECT_FALSE(has("Album"));
    EXPECT_TRUE(fs::is_directory(settings().inbox));  // never removed itself
}

TEST_F(InboxTest, DoneLogsAFileThatCannotBeMovedLeavesItAndTakesTheNext) {
    put({"A/01.flac", "B/01.flac", "_Imported/A"});  // "_Imported/A" is a file: no folder can be made there
    Job j;
    j.id = "job1";
    j.inbox = "A";
    j.inboxFiles = {"A/01.flac", "B/01.flac"};
    // One entry covers both files, since A/01.flac and B/01.flac both go by the name 01.flac. The
    // first fails and the second must still be moved.
    j.map = {jobs::Match{.file = "01.flac"}};
    inbox::inboxDone(j);
    EXPECT_TRUE(has("A/01.flac"));
    EXPECT_TRUE(has("_Imported/B/01.flac"));
    EXPECT_FALSE(has("B"));
    const std::string log = slurp(settings().data + "/groovance.log");
    EXPECT_NE(log.find(" import folder "), std::string::npos) << log;
    EXPECT_NE(log.find(settings().inbox + "/_Imported/A"), std::string::npos) << log;
}

TEST_F(InboxTest, DoneNeverMovesAnythingOutsideTheImportFolder) {
    std::ofstream(root + "/outside.mp3") << "keep";
    fs::create_directories(root + "/elsewhere");
    std::ofstream(root + "/elsewhere/01.flac") << "keep";
    fs::create_directory_symlink(root + "/elsewhere", settings().inbox + "/Linked");
    Job j;
    j.id = "job1";
    j.inbox = "x";
    // These lead out by a parent step, by an absolute path, by stepping up through a subfolder and
    // by a linked folder; ./outside.mp3 names nothing that exists in the import folder.
    j.inboxFiles = {"../outside.mp3", root + "/outside.mp3", "A/../../outside.mp3", "./outside.mp3",
                    "Linked/01.flac"};
    // Both names are listed as used, so the map gives no reason to skip the files and only the
    // path rules can hold them back.
    j.map = {jobs::Match{.file = "outside.mp3"}, jobs::Match{.file = "01.flac"}};
    inbox::inboxDone(j);
    EXPECT_EQ(slurp(root + "/outside.mp3"), "keep");
    EXPECT_EQ(slurp(root + "/elsewhere/01.flac"), "keep");
    EXPECT_FALSE(has("_Imported"));
}

// The job's inbox is never set, which differs from an empty one. Files and map would otherwise be
// enough to move the song.
TEST_F(InboxTest, DoneIgnoresJobsNotFromTheImportFolder) {
    put({"Album/01.flac"});
    Job j;
    j.inboxFiles = {"Album/01.flac"};
    j.map = {jobs::Match{.file = "01.flac"}};
    inbox::inboxDone(j);
    EXPECT_TRUE(has("Album/01.flac"));
}

}  // namespace
}  // namespace groovance
