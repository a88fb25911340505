/*
 * Runs the import watcher over real folders under a scratch root and checks which state, note and
 * files a job ends with. A test builds a job, installs it with setJobs, lays out queue, music and
 * log files, then calls watcher::pass for a whole pass or lookAt for a single job, and reads the
 * outcome back through test::jobNamed. Job list, settings and libraries are process-wide, so the
 * fixture points them at the scratch root before a test body starts. Table-driven tests reuse one
 * job id, which is why they reinstall the job and clear leftovers between cases. The last test
 * queries the beets log reader directly, without a job.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/core/settings.h"
#include "server/imports/jobs.h"
#include "server/imports/watcher.h"
#include "server/music/libraries.h"
#include "server/state/state.h"
#include "server/imports/tests/job_list.h"
#include "base/tests/scratch.h"

namespace groovance {
namespace {

using test::setJobs;

namespace fs = std::filesystem;
using jobs::Job;

// In milliseconds, the unit of state::now(): 3 * 60 * kMinute is 10,800,000, three hours.
constexpr std::int64_t kMinute = 60 * 1000;

// Creates missing parent folders, so a test can name a deep path at once, and replaces a file that
// exists. The stream is a temporary that closes at the end of the statement, so the text is in the
// file before the next step looks at it.
void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Keeps the bytes already there, so offsets taken into a log before the call stay valid. Unlike
// write, it makes no folders.
void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Sets access and modification time to `ms` before now. On a folder this has to come after its
// files are written, because adding an entry renews the folder's modification time. A failed
// ASSERT here leaves this helper, not the calling test.
void ageBy(const std::string& path, std::int64_t ms) {
    const std::int64_t t = state::now() - ms;
    // Splits milliseconds into seconds and nanoseconds: t = 12345 becomes 12 s and 345,000,000 ns.
    const struct timespec times[2] = {{t / 1000, (t % 1000) * 1000000}, {t / 1000, (t % 1000) * 1000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A data folder, a staging folder and one library with its music folder, queue folders and log.
class WatcherTest : public testing::Test {
protected:
    void SetUp() override {
        root = test::scratchFolder("watcher_test");
        settings().data = root + "/data";
        settings().staging = root + "/staging";
        fs::create_directories(settings().data);
        fs::create_directories(settings().staging);
        fs::create_directories(root + "/music");
        // The library's JSON object is left open here so that the loop can add one key per queue.
        std::string libs = R"({"Libraries": {"main": {"name": "Main", "music": ")" + root + R"(/music", "beetsLog": ")" +
                           root + R"(/beets.log")";
        // Key and folder share a name, which lets queueOf build the same paths without asking the
        // library.
        for (std::string q : {"ready", "asis", "fill", "copy", "add"}) {
            fs::create_directories(root + "/q/" + q);
            libs += ", \"" + q + "\": \"" + root + "/q/" + q + "\"";
        }
        // Closes "main", "Libraries" and the outer object, in that order.
        libs += "}}}";
        write(root + "/libraries.json", libs);
        // A fatal failure in SetUp keeps the test body from running with a library that did not
        // load.
        ASSERT_TRUE(libraries::loadLibraries(root + "/libraries.json"));
        setJobs({});
    }
    // The job list outlives the fixture, so it is emptied before the folders its jobs refer to are
    // deleted.
    void TearDown() override {
        setJobs({});
        fs::remove_all(root);
    }

    // One look at the job, as the watcher's pass takes it.
    static void lookAt(const std::string& id) {
        // Search and copy happen under one hold of the state lock, so the copy matches the live
        // job at that moment. The lock is released before look runs. The id must belong to an
        // installed job, as `live` is dereferenced straight away.
        std::shared_ptr<Job> live;
        Job copy;
        {
            std::lock_guard lock(state::stateLock());
            for (const auto& j : jobs::list())
                if (j->id == id) live = j;
            copy = *live;
        }
        watcher::look(live, copy);
    }

    // An album job of `tracks` tracks handed off with `matched` of them, Artist - Album.
    static Job importing(const std::string& id, int tracks = 3, int matched = 3) {
        // The job has just been handed off: readyAt is now, so the 2-hour limit is out of reach
        // unless a test sets it back. Track numbers count from 1 while the map's `i` is an index
        // from 0, and the first `matched` tracks are mapped to the names fileOf gives. With tracks
        // = 3 and matched = 2, the third song has metadata but no file.
        Job j{.id = id, .kind = "album", .lib = "main", .title = "Album", .artist = "Artist", .state = "importing"};
        j.meta = catalogue::Meta{.album = "Album", .albumartist = "Artist"};
        for (int i = 0; i < tracks; ++i) j.meta->tracks.push_back({.n = i + 1, .title = "Song " + std::to_string(i + 1)});
        for (int i = 0; i < matched; ++i)
            j.map.push_back({.file = fileOf(i), .i = i, .how = "title"});
        j.matched = matched;
        j.readyDir = "Artist - Album (" + id + ")";
        j.readyAt = state::now();
        return j;
    }
    // Index 0 gives "01 Song 1.flac". The zero is put in front without padding, so index 9,
    // reached in the ten-track cases, gives "010 Song 10.flac".
    static std::string fileOf(int i) { return "0" + std::to_string(i + 1) + " Song " + std::to_string(i + 1) + ".flac"; }

    // Follows the fields of the job passed in, with "fill" taking precedence over fallback. A copy
    // made before the watcher fell back therefore still yields the ready path, which tests use to
    // check that the old place is empty. Add jobs are not covered; their test spells the path out.
    std::string queueOf(const Job& j) const {
        return root + "/q/" + (j.kind == "fill" ? "fill" : j.fallback ? "asis" : "ready") + "/" + j.readyDir;
    }
    // The job's hand-off folder with these files.
    void handOff(const Job& j, const std::vector<std::string>& names) {
        // Made even for an empty list of names, so a hand-off folder can exist without files.
        fs::create_directories(queueOf(j));
        for (const auto& n : names) write(queueOf(j) + "/" + n, "x");
    }
    // The album folder in the music folder with the first `n` songs.
    void filed(int n, const std::string& folder = "Artist/Album") {
        // With n = 0 this leaves an empty album folder, which is a different situation from no
        // album folder.
        fs::create_directories(root + "/music/" + folder);
        for (int i = 0; i < n; ++i) write(root + "/music/" + folder + "/" + fileOf(i), "x");
    }
    std::string logPath() const { return root + "/beets.log"; }
    // The server log's lines since the start of the test, without their time stamps.
    static std::vector<std::string> logged() {
        // The search for a space begins at position 11, past a space at position 10 inside the
        // stamp, and the line is cut after the one found. With no such space, npos + 1 wraps to 0
        // and the whole line is kept.
        std::vector<std::string> out;
        std::istringstream in(test::slurp(settings().data + "/groovance.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ', 11) + 1));
        return out;
    }

    std::string root;
};

TEST_F(WatcherTest, UploadsThatStopArrivingFailAfter30MinutesUnlessBeingMatched) {
    struct Case {
        const char* name;
        std::int64_t idle;
        bool matching;
        const char* state;
    };
    // The idle times lie a minute either side of the limit, so the time the test itself takes
    // cannot tip a case over. The third case has the idle time of the second and differs in
    // `matching` alone, which shows that the flag is what spares the job.
    const Case cases[] = {
        {"29 minutes: left alone", 29 * kMinute, false, "downloading"},
        {"31 minutes: failed", 31 * kMinute, false, "failed"},
        {"31 minutes while matching: left alone", 31 * kMinute, true, "downloading"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job j{.id = "up1", .kind = "album", .lib = "main", .state = "downloading", .note = "Copying your files: 1 of 2"};
        j.touched = state::now() - c.idle;
        j.matching = c.matching;
        // Reinstalls the job, since the case before may have left it failed.
        setJobs({j});
        fs::create_directories(settings().staging + "/up1");
        write(settings().staging + "/up1/01.flac", "x");
        watcher::pass();
        const Job after = test::jobNamed("up1");
        EXPECT_EQ(after.state, c.state);
        const bool failed = std::string(c.state) == "failed";
        EXPECT_EQ(after.note, failed ? "The files stopped arriving" : "Copying your files: 1 of 2");
        // Failing the job also removes its staging folder; a job that is left alone keeps what has
        // arrived.
        EXPECT_EQ(fs::exists(settings().staging + "/up1"), !failed);
        // Stays 0 even for the failed job, unlike the "needs_review" and "in_library" outcomes
        // below, which set it.
        EXPECT_EQ(after.doneAt, 0);
    }
}

TEST_F(WatcherTest, CrateFailedGivesItsLastLineAfterTrimming) {
    struct Case {
        const char* name;
        std::string text;
        std::string note;
    };
    // The note takes the last line that is not blank, trimmed at both ends, and falls back to a
    // fixed text when none is left. The limit counts characters, not bytes: "é" and 200 x are 201
    // characters, and the expected note keeps "é" and 159 x, which is 160 characters but 161 bytes
    // in UTF-8.
    const Case cases[] = {
        {"two lines", "Traceback: something\nbeets: no candidates\n", "Could not import: beets: no candidates"},
        {"blank lines after the last", "first\r\nbeets: no candidates \r\n\n  \n", "Could not import: beets: no candidates"},
        {"empty", "", "Could not import: see the import log"},
        {"only white space", " \n\t\n", "Could not import: see the import log"},
        {"cut to 160 characters", "é" + std::string(200, 'x'), "Could not import: é" + std::string(159, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job j = importing("cf1");
        setJobs({j});
        handOff(j, {fileOf(0)});
        // The marker lies beside the audio in the hand-off folder, and its presence alone ends the
        // wait, even when it is empty.
        write(queueOf(j) + "/crate.failed", c.text);
        lookAt("cf1");
        const Job after = test::jobNamed("cf1");
        EXPECT_EQ(after.state, "needs_review");
        EXPECT_EQ(after.note, c.note);
        EXPECT_GT(after.doneAt, 0);
        EXPECT_EQ(logged().back(), "needs_review: " + j.readyDir + " - " + c.note);
        EXPECT_TRUE(fs::exists(queueOf(j) + "/" + fileOf(0)));  // left for the owner
        // Clears the marker and the song so that the next case starts with its own text.
        fs::remove_all(queueOf(j));
    }
}

TEST_F(WatcherTest, AHandOffFolderGoneIsJudgedByWhatReachedTheAlbumFolder) {
    struct Case {
        const char* name;
        const char* kind;
        // `filed` is the number of songs put in the album folder; -1 means that the folder does
        // not exist at all.
        int tracks, matched, filed;
        std::vector<std::string> left;
        std::int64_t byOrder;
        const char* state;
        std::string note;
    };
    // An album is measured against the songs matched, not the tracks on the album: 2 filed of 2
    // matched passes although there are 3 tracks, while 9 of 10 matched needs review. A fill's
    // note counts the songs it brought, so 5 files in the folder with 3 matched reads "Added 3
    // songs". When there is no album folder there is nothing to count, and the job is taken as
    // filed.
    const Case cases[] = {
        {"all there", "album", 10, 10, 10, {}, 0, "in_library", "In your library"},
        {"nine of ten", "album", 10, 10, 9, {}, 0, "needs_review", "Only 9 of 10 songs reached the library"},
        {"left-out files are told", "album", 3, 2, 2, {"x.mp3", "y.mp3"}, 1, "in_library",
         "In your library · left out: x.mp3, y.mp3 · 1 song matched by order only, worth a check"},
        {"no album folder: taken as filed", "album", 3, 3, -1, {}, 0, "in_library", "In your library"},
        {"fill of one song", "fill", 3, 1, 3, {}, 0, "in_library", "Added the song to the album"},
        {"fill of three songs", "fill", 5, 3, 5, {}, 0, "in_library", "Added 3 songs to the album"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job j = importing("gone1", c.tracks, c.matched);
        j.kind = c.kind;
        j.left = c.left;
        j.byOrder = c.byOrder;
        // No hand-off folder is made in this test, so the first look already finds it gone.
        setJobs({j});
        // Songs of the case before would otherwise be counted: ten files left over would make
        // "nine of ten" pass.
        fs::remove_all(root + "/music/Artist");
        if (c.filed >= 0) filed(c.filed);
        lookAt("gone1");
        const Job after = test::jobNamed("gone1");
        EXPECT_EQ(after.state, c.state);
        EXPECT_EQ(after.note, c.note);
        EXPECT_GT(after.doneAt, 0);
        EXPECT_EQ(logged().back(), std::string(c.state) + ": " + j.readyDir + " - " + c.note);
    }
}

TEST_F(WatcherTest, NothingChangesWhileTheMusicDriveOrTheQueueIsAway) {
    // Two jobs that would both finish at once if the folders were there: the first has no hand-off
    // folder, the second has a duplicate-skip line in the log. Staying "importing" thus shows that
    // the missing music folder stops the judgement.
    Job gone = importing("away1");
    gone.readyAt = state::now() - 3 * 60 * kMinute;  // past the 2-hour limit too
    Job waiting = importing("away2");
    setJobs({gone, waiting});
    handOff(waiting, {fileOf(0)});
    append(logPath(), "duplicate-skip " + queueOf(waiting) + "\n");

    fs::rename(root + "/music", root + "/music.away");
    watcher::pass();
    EXPECT_EQ(test::jobNamed("away1").state, "importing");
    EXPECT_EQ(test::jobNamed("away2").state, "importing");
    EXPECT_TRUE(fs::exists(queueOf(waiting)));
    fs::rename(root + "/music.away", root + "/music");

    // The queue folder away: its hand-off folders cannot be told gone.
    fs::rename(root + "/q/ready", root + "/q/ready.away");
    lookAt("away1");
    EXPECT_EQ(test::jobNamed("away1").state, "importing");
    fs::rename(root + "/q/ready.away", root + "/q/ready");

    // With both folders back, the same jobs are settled in one pass. The first was handed off 3
    // hours ago and still ends "in_library", so a hand-off folder that is gone is judged ahead of
    // the 2-hour limit.
    watcher::pass();
    EXPECT_EQ(test::jobNamed("away1").state, "in_library");
    EXPECT_EQ(test::jobNamed("away2").state, "in_library");
    EXPECT_EQ(test::jobNamed("away2").note, "Already in your library, so this copy was not added");
}

TEST_F(WatcherTest, AHandOffFolderWithoutAudioIsRemovedOnceAMinuteOld) {
    struct Case {
        const char* name;
        std::int64_t age;
        bool removed;
    };
    const Case cases[] = {{"10 seconds old: kept", 10 * 1000, false}, {"2 minutes old: removed", 2 * kMinute, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job j = importing("pic1");
        setJobs({j});
        handOff(j, {"cover.jpg", "crate.json"});
        // Must follow handOff, whose writes renew the folder's time.
        ageBy(queueOf(j), c.age);
        lookAt("pic1");
        EXPECT_EQ(fs::exists(queueOf(j)), !c.removed);
        // The look that removes the folder does not also settle the job; that is left to the next
        // look.
        EXPECT_EQ(test::jobNamed("pic1").state, "importing");
        // All three songs are in the library in both cases. In the first the kept hand-off folder
        // still holds the job at "importing", so arrival alone does not finish it.
        filed(3);
        lookAt("pic1");  // the next pass judges it by what reached the library
        EXPECT_EQ(test::jobNamed("pic1").state, c.removed ? "in_library" : "importing");
        fs::remove_all(queueOf(j));
    }
}

TEST_F(WatcherTest, TheBeetsLogFromTheHandOffOnDecides) {
    struct Case {
        const char* name;
        const char* kind;
        bool fallback;
        std::string before;  // written before the hand-off
        std::string after;   // written after; "Q" stands for the hand-off folder's path
        const char* state;
        const char* note;
        // Whether the first song is in that queue afterwards. Both are false when the folder was
        // removed, and also for the fill job, whose files lie in the fill queue.
        bool inReady, inAsis;
    };
    // A line counts when it lies past logFrom and names exactly this folder: "skip Q2" becomes the
    // job's path with a 2 at the end, so it belongs to another folder. The duplicate-keep case has
    // no line break, which shows that a last line still being written is read too. A skip leads to
    // the as-is queue once; with fallback already set, the log is no longer consulted.
    const Case cases[] = {
        {"earlier lines are ignored", "album", false, "duplicate-skip Q\nskip Q\n", "", "importing",
         "Tagging, adding artwork and converting to 256k MP3…", true, false},
        {"duplicate-skip after the hand-off", "album", false, "", "import Q\nduplicate-skip Q\n", "in_library",
         "Already in your library, so this copy was not added", false, false},
        {"duplicate-keep", "album", false, "", "duplicate-keep Q", "in_library",
         "Already in your library, so this copy was not added", false, false},
        {"skip falls back to the as-is queue", "album", false, "", "skip Q\n", "importing",
         "Tagging from the catalogue, then converting to 256k MP3…", false, true},
        {"another folder's words", "album", false, "", "skip Q2\nduplicate-skip /elsewhere\n", "importing",
         "Tagging, adding artwork and converting to 256k MP3…", true, false},
        {"fill jobs do not read the log", "fill", false, "", "duplicate-skip Q\n", "importing",
         "Tagging, adding artwork and converting to 256k MP3…", false, false},
        {"a job that fell back does not read it again", "album", true, "", "skip Q\nduplicate-skip Q\n", "importing",
         "Tagging, adding artwork and converting to 256k MP3…", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both queues are rebuilt because cases leave the same hand-off folder in one or the
        // other.
        fs::remove_all(root + "/q/ready");
        fs::remove_all(root + "/q/asis");
        fs::create_directories(root + "/q/ready");
        fs::create_directories(root + "/q/asis");
        Job j = importing("log1");
        j.kind = c.kind;
        j.fallback = c.fallback;
        // Set beforehand, so finding this text afterwards shows that the look left the note alone.
        j.note = "Tagging, adding artwork and converting to 256k MP3…";
        const std::string q = queueOf(j);
        auto fill = [&](std::string s) {
            // On from past each replacement: the folder's own name may hold a Q.
            for (std::size_t at = 0; (at = s.find('Q', at)) != std::string::npos; at += q.size()) s.replace(at, 1, q);
            return s;
        };
        write(logPath(), "import /old/folder\n" + fill(c.before));
        // The log's size at the hand-off is the offset from which the job reads. It has to be
        // taken between the two writes: earlier, and old lines would count; later, and the new
        // ones would be passed over.
        j.logFrom = static_cast<std::int64_t>(fs::file_size(logPath()));
        append(logPath(), fill(c.after));
        setJobs({j});
        handOff(j, {fileOf(0), fileOf(1)});
        lookAt("log1");
        const Job after = test::jobNamed("log1");
        EXPECT_EQ(after.state, c.state);
        EXPECT_EQ(after.note, c.note);
        // Spelled out instead of using queueOf, because `j` is the copy from before the look and
        // does not know of a move.
        const std::string inReady = root + "/q/ready/" + j.readyDir, inAsis = root + "/q/asis/" + j.readyDir;
        EXPECT_EQ(fs::exists(inReady + "/" + fileOf(0)), c.inReady);
        EXPECT_EQ(fs::exists(inAsis + "/" + fileOf(0)), c.inAsis);
        // A job that fell back in this look starts a new wait: it is not done, and readyAt is set
        // again. The comparison allows equality since both times can fall in the same millisecond.
        // The new folder also gets a crate.json.
        if (c.inAsis && !c.fallback) {
            EXPECT_TRUE(after.fallback);
            EXPECT_GE(after.readyAt, j.readyAt);
            EXPECT_EQ(after.doneAt, 0);
            EXPECT_TRUE(fs::is_regular_file(inAsis + "/crate.json"));
            EXPECT_FALSE(fs::exists(inReady));
        }
    }
}

TEST_F(WatcherTest, AFailedFallbackMoveLeavesTheJobForTheNextPass) {
    Job j = importing("fb1");
    j.readyAt = state::now() - 3 * 60 * kMinute;  // the 2-hour check is skipped in this pass
    j.note = "Tagging, adding artwork and converting to 256k MP3…";
    write(logPath(), "skip " + queueOf(j) + "\n");
    setJobs({j});
    handOff(j, {fileOf(0)});
    // A rename cannot replace a folder that has something in it, so the file makes the move fail.
    write(root + "/q/asis/" + j.readyDir + "/taken", "x");  // the move cannot replace it
    lookAt("fb1");
    Job after = test::jobNamed("fb1");
    EXPECT_EQ(after.state, "importing");
    // The flag has to agree with where the files are. Set without the move, it would point the job
    // at the as-is queue while its song is still in the ready queue.
    EXPECT_FALSE(after.fallback);
    EXPECT_EQ(after.note, j.note);
    EXPECT_TRUE(fs::exists(queueOf(j) + "/" + fileOf(0)));

    // With the obstacle gone, the next look reads the same skip line again and the move succeeds,
    // so a failed attempt must not use the line up.
    fs::remove_all(root + "/q/asis/" + j.readyDir);
    lookAt("fb1");
    after = test::jobNamed("fb1");
    EXPECT_TRUE(after.fallback);
    EXPECT_EQ(after.state, "importing");
    EXPECT_EQ(after.note, "Tagging from the catalogue, then converting to 256k MP3…");
    EXPECT_TRUE(fs::exists(root + "/q/asis/" + j.readyDir + "/" + fileOf(0)));
    // `j` still has fallback unset, so queueOf names the old place in the ready queue.
    EXPECT_FALSE(fs::exists(queueOf(j)));
}

// Regression: the files moved while the crate could not be written, and the job, still pointing
// at the ready queue, was then taken for filed.
TEST_F(WatcherTest, AFallbackWhoseCrateCannotBeWrittenStillFollowsItsFiles) {
    Job j = importing("fb2");
    write(logPath(), "skip " + queueOf(j) + "\n");
    setJobs({j});
    handOff(j, {fileOf(0)});
    // A folder that is not empty takes the name crate.json, so neither opening nor renaming a file
    // onto it can work.
    fs::create_directories(queueOf(j) + "/crate.json/in");  // no file can be written there
    lookAt("fb2");
    const std::string asis = root + "/q/asis/" + j.readyDir;
    EXPECT_TRUE(fs::exists(asis + "/" + fileOf(0)));
    EXPECT_TRUE(test::jobNamed("fb2").fallback);
    // The second look is the telling one: if the job still pointed at the ready queue, its folder
    // would seem gone and, with no album folder to count, it would become "in_library".
    lookAt("fb2");
    EXPECT_EQ(test::jobNamed("fb2").state, "importing");
    EXPECT_TRUE(fs::exists(asis + "/" + fileOf(0)));
}

// Regression: the job's fallback was saved up to 300 ms after its files moved, so a stop in that
// gap left a job pointing at the ready queue that the next start took for filed.
TEST_F(WatcherTest, AFallbackIsSavedBeforeItsFilesMoveToTheAsIsQueue) {
    Job j = importing("fb3");
    write(logPath(), "skip " + queueOf(j) + "\n");
    setJobs({j});
    handOff(j, {fileOf(0)});
    // Whatever jobs.json is found later must then have been written after this point.
    fs::remove(settings().data + "/jobs.json");
    lookAt("fb3");
    ASSERT_TRUE(fs::exists(root + "/q/asis/" + j.readyDir + "/" + fileOf(0)));
    // Read right after the look with no waiting, so a save that is merely scheduled for later
    // would not be enough.
    const std::string saved = test::slurp(settings().data + "/jobs.json");
    EXPECT_NE(saved.find(R"("fallback": true)"), std::string::npos) << saved;
}

// An add job's outcome reaches "jobs.json" before its folder leaves the add queue: a stop between
// the two once left a job saying "The copied files are gone" while its songs were filed.
TEST_F(WatcherTest, AnAddOutcomeIsSavedBeforeItsFolderGoes) {
    // For this add job the folder in the add queue bears the job's id, and the outcome comes from
    // a result.json inside it.
    Job j{.id = "ad1", .kind = "add", .lib = "main", .title = "2 files", .state = "importing", .readyDir = "ad1"};
    setJobs({j});
    write(root + "/q/add/ad1/result.json", R"({"added": 2})");
    // Removed so that the file read below cannot be the one from before the outcome.
    fs::remove(settings().data + "/jobs.json");
    lookAt("ad1");
    EXPECT_FALSE(fs::exists(root + "/q/add/ad1"));
    const std::string saved = test::slurp(settings().data + "/jobs.json");
    EXPECT_NE(saved.find(R"("state": "in_library")"), std::string::npos) << saved;
    EXPECT_EQ(test::jobNamed("ad1").note, "Added 2 songs");
}

// A job whose files are on their way into the queue (matching set while it is already "importing")
// is not judged by folders that do not show it yet.
TEST_F(WatcherTest, AJobBeingHandedOffIsLeftAloneUntilItsFilesAreInTheQueue) {
    Job j = importing("ho1");
    j.matching = true;
    setJobs({j});  // no hand-off folder yet
    // Both the whole pass and a direct look must respect the flag. Without it, a job with neither
    // hand-off folder nor album folder would be taken as filed.
    watcher::pass();
    lookAt("ho1");
    EXPECT_EQ(test::jobNamed("ho1").state, "importing");
    EXPECT_EQ(test::jobNamed("ho1").doneAt, 0);
}

TEST_F(WatcherTest, TwoHoursWithoutAnOutcomeNeedReview) {
    struct Case {
        const char* name;
        std::int64_t since;
        const char* state;
    };
    // One minute either side of the limit, so the test's own running time does not matter.
    const Case cases[] = {{"1 h 59 min", 119 * kMinute, "importing"}, {"2 h 1 min", 121 * kMinute, "needs_review"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job j = importing("slow1");
        j.readyAt = state::now() - c.since;
        setJobs({j});
        // The song keeps the hand-off folder present and in use; otherwise the job would be judged
        // as gone or its folder cleared, and the time limit would not be what decides.
        handOff(j, {fileOf(0)});
        lookAt("slow1");
        EXPECT_EQ(test::jobNamed("slow1").state, c.state);
        if (std::string(c.state) == "needs_review") {
            EXPECT_EQ(test::jobNamed("slow1").note, "Still not imported after 2 hours: see the import log");
            EXPECT_EQ(logged().back(),
                      "needs_review: " + j.readyDir + " - Still not imported after 2 hours: see the import log");
        }
        EXPECT_TRUE(fs::exists(queueOf(j) + "/" + fileOf(0)));
    }
}

// A hand-edited jobs.json: hand-off names and ids that are not one plain path element.
TEST_F(WatcherTest, NamesThatAreNoPlainElementNeverMoveOrRemoveAnything) {
    // Joined to q/ready, the names "", "." and "/" lead to the queue itself, ".." and "x/../.." to
    // q by their spelling, and "../.." to the test's root. Removing or moving any of these would
    // take other jobs' files along.
    const std::string names[] = {"", ".", "..", "../..", "x/../..", "/"};
    for (const std::string& name : names) {
        SCOPED_TRACE("readyDir \"" + name + "\"");
        write(root + "/q/ready/other (o1)/01.flac", "x");
        write(root + "/q/keep.txt", "x");
        // Makes both folders older than the minute after which a hand-off folder without audio is
        // removed, so their age does not protect them. It comes after the writes, which renew the
        // times.
        ageBy(root + "/q/ready", 10 * kMinute);
        ageBy(root + "/q", 10 * kMinute);
        Job j = importing("bad1");
        j.readyDir = name;
        // Whatever the log says about where such a name leads.
        write(logPath(), "duplicate-skip " + root + "/q/ready/" + name + "\nskip " + root + "/q/ready/" + name + "\n");
        // The same bad name on a job past 2 hours: the time limit still settles it, since that
        // touches no folder.
        Job stale = importing("bad2");
        stale.readyDir = name;
        stale.readyAt = state::now() - 3 * 60 * kMinute;
        // Here the id is the bad element: joined to the staging folder, ".." leads to the test's
        // root. The job must still fail for being idle, with the staging folder left in place.
        Job dl{.id = "..", .kind = "album", .lib = "main", .state = "downloading", .readyDir = name};
        dl.touched = state::now() - 60 * kMinute;
        setJobs({j, stale, dl});
        watcher::pass();
        EXPECT_TRUE(fs::exists(root + "/q/ready/other (o1)/01.flac"));
        EXPECT_TRUE(fs::exists(root + "/q/keep.txt"));
        EXPECT_TRUE(fs::exists(settings().staging));
        EXPECT_TRUE(fs::exists(root + "/q/asis"));
        // An unusable name is not read as a hand-off folder that is gone, nor matched with the
        // log, so the job just waits.
        EXPECT_EQ(test::jobNamed("bad1").state, "importing");
        EXPECT_EQ(test::jobNamed("bad2").state, "needs_review");
        EXPECT_EQ(test::jobNamed("bad2").note, "Still not imported after 2 hours: see the import log");
        EXPECT_EQ(test::jobNamed("..").state, "failed");
    }
}

TEST_F(WatcherTest, OddJobsDoNotKeepThePassFromTheOthers) {
    // Each odd job lacks something the judgement needs: no metadata, map entries at -1 and 99 for
    // three tracks, or a library key that is not configured. None has a hand-off folder, so the
    // pass has to judge them all.
    Job noMeta = importing("odd1");
    noMeta.meta.reset();
    Job badMap = importing("odd2");
    badMap.map = {{.file = "a", .i = -1}, {.file = "b", .i = 99}};
    Job unknownLib = importing("odd3");
    unknownLib.lib = "gone";
    // Last in the list, so its failing shows that the pass got through the odd ones before it.
    Job stalled{.id = "last", .kind = "album", .lib = "main", .state = "downloading"};
    stalled.touched = state::now() - 60 * kMinute;
    filed(3);
    setJobs({noMeta, badMap, unknownLib, stalled});
    watcher::pass();
    EXPECT_EQ(test::jobNamed("odd1").state, "needs_review");  // nothing to count against: 0 of 3
    EXPECT_EQ(test::jobNamed("odd2").note, "Only 0 of 3 songs reached the library");
    EXPECT_EQ(test::jobNamed("odd3").state, "in_library");  // a lost library counts as the main one
    EXPECT_EQ(test::jobNamed("last").state, "failed");
}

// ---- the beets log ----

TEST_F(WatcherTest, BeetsSaidFollowsTheLogAsItIsAppendedTruncatedRewrittenOrReplaced) {
    // The "é" is a single code point here; the second spelling uses "e" followed by the combining
    // acute accent. Both must be found as one path, whichever form the log or the query uses.
    const std::string q = "/q/ready/Beyoncé - Lemonade (j1)";
    const std::string nfd = "/q/ready/Beyonce\xcc\x81 - Lemonade (j1)";  // the same path, decomposed
    using Words = std::set<std::string>;
    struct Step {
        const char* name;
        std::function<void(const std::string&)> change;  // done to the log before the query
        std::int64_t offset;
        Words words;
    };
    // Writes a second file and renames it over the log, so the path suddenly leads to another
    // inode.
    auto replaceWith = [](std::string text) {
        return [text](const std::string& log) {
            write(log + ".new", text);
            fs::rename(log + ".new", log);
        };
    };
    auto appendText = [](std::string text) { return [text](const std::string& log) { append(log, text); }; };
    auto rewrite = [](std::string text) {  // same inode, new content
        return [text](const std::string& log) { std::ofstream(log, std::ios::binary | std::ios::trunc) << text; };
    };
    auto nothing = [](const std::string&) {};
    const std::string a = "import /x/other\n";                // 16 bytes
    const std::string b = "skip " + q + "\n";
    // The steps run in order on one log, each building on what the last left. Offsets count bytes:
    // `a` is 16 long, so offset 18 starts two bytes into "skip" and leaves "ip", and offset 26
    // cuts "duplicate-" off "duplicate-skip" and leaves "skip". An offset past the end, such as
    // 1000, reads the whole log. A rewrite of equal size or a larger one must be noticed as well,
    // not taken for old or appended text. A "\r" before the line break is dropped, but a trailing
    // space makes it another path.
    const Step steps[] = {
        {"missing log", [](const std::string& log) { fs::remove(log); }, 0, {}},
        {"first read", replaceWith(a + b), 0, {"skip"}},
        {"offset past the line", nothing, static_cast<std::int64_t>((a + b).size()), {}},
        {"appended, NFD path", appendText("duplicate-skip " + nfd + "\n"), static_cast<std::int64_t>((a + b).size()),
         {"duplicate-skip"}},
        {"incomplete last line counts", appendText("duplicate-keep " + q), 0, {"skip", "duplicate-skip", "duplicate-keep"}},
        {"the line completed", appendText("\n"), 0, {"skip", "duplicate-skip", "duplicate-keep"}},
        {"offset cuts a line: read from the offset", nothing, static_cast<std::int64_t>(a.size()) + 2,
         {"ip", "duplicate-skip", "duplicate-keep"}},
        {"offset cuts into the word", rewrite(a + "duplicate-skip " + q + "\n"), static_cast<std::int64_t>(a.size()) + 10,
         {"skip"}},
        {"truncated below the offset: all of it", rewrite(b), 1000, {"skip"}},
        {"rewritten, same size", rewrite("spik " + q + "\n"), 0, {"spik"}},
        {"replaced by a new file", replaceWith("import /y\nduplicate-keep " + q + "\r\n"), 0, {"duplicate-keep"}},
        {"lines that only start with the path", appendText("skip " + q + "/cd1\nskip " + q + " \nskip\n"), 0,
         {"duplicate-keep"}},
        {"grown past a rewrite", rewrite(std::string(400, '#') + "\nskip " + q + "\n"), 0, {"skip"}},
        {"the word in form NFC too", appendText("re\xcc\x81sume\xcc\x81 " + nfd + "\n"), 0, {"skip", "r\xc3\xa9sum\xc3\xa9"}},
    };
    const std::string log = root + "/steps.log";
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // Changes the log before either query, so the first one has to notice the change itself.
        s.change(log);
        EXPECT_EQ(watcher::beetsSaid(log, s.offset, q), s.words);
        EXPECT_EQ(watcher::beetsSaid(log, s.offset, nfd), s.words);  // and asked again, from the index
    }
}

// ---- deletions ----

}  // namespace
}  // namespace groovance
