/*
 * Runs matching::runWithin on real shell commands and drives matching::finishJob with a small
 * Python script in the matcher's place. MatchingTest points the global settings at a scratch
 * folder, loads a library with its queue folders, and puts one job with three files in the global
 * job list. A test then writes match.py through fakeMatcher, stages a job and finishes it, and
 * checks both the job's fields and where the files ended up. The fake script must be in place
 * before finishJob is called. Both settings and job list are shared by the tests in this process,
 * so SetUp sets them afresh and TearDown empties the list.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/core/settings.h"
#include "server/imports/jobs.h"
#include "server/imports/matching.h"
#include "server/music/libraries.h"
#include "server/state/state.h"
#include "base/tests/scratch.h"

namespace groovance {

namespace {

namespace fs = std::filesystem;
using jobs::Job;
using test::slurp;
using namespace std::chrono_literals;

// No child of this test process is left unreaped.
bool noZombie() {
    int status = 0;
    // Only ECHILD, no children at all, passes. A return of 0 would mean a child is still running,
    // and a positive pid a zombie that this very call has just reaped.
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Each case is a shell script run to its end or to a kill. The expected output is compared only
// when the script exits by itself; for killed ones the flags and the signal tell the reason,
// overTime for the clock and overSize for too much output.
TEST(RunWithin, ReadsBothOutputsWritesInputAndEndsEveryChild) {
    const std::string big(3 << 20, 'x');  // far beyond any pipe buffer, both ways
    struct Case {
        const char* name;
        std::string script;
        std::string input;
        std::chrono::milliseconds limit;
        std::string out;     // expected standard output ("*" : the input echoed)
        std::string errEnd;  // expected end of standard error
        int exit;            // expected exit status, -1 for killed
        bool overTime, overSize;
    };
    // The third case writes 3,000,000 bytes to standard error before "done", so a parent that read
    // only standard output first would hang there. In the second, cat answers while input is still
    // arriving, so reading and writing have to take turns.
    const Case cases[] = {
        {"plain answer", "echo '{\"a\": 1}'; echo warn >&2", "", 10s, "{\"a\": 1}\n", "warn\n", 0, false, false},
        {"large input and output at once", "cat; cat /dev/null >&2", big, 10s, "*", "", 0, false, false},
        {"large standard error does not block", "head -c 3000000 /dev/zero >&2; echo done; echo last >&2", "", 10s,
         "done\n", "last\n", 0, false, false},
        {"failure keeps its status", "echo why >&2; exit 3", "", 10s, "", "why\n", 3, false, false},
        {"child that never reads its input", "exit 0", big, 10s, "", "", 0, false, false},
        {"hang is killed at the limit", "sleep 30", "", 300ms, "", "", -1, true, false},
        {"hang with outputs closed is killed too", "exec >/dev/null 2>&1; sleep 30", "", 300ms, "", "", -1, true, false},
        {"grandchild holding the pipe dies with it", "sleep 30 & wait", "", 300ms, "", "", -1, true, false},
        {"endless output is cut off", "yes", "", 10s, "", "", -1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        // A script that fails still gives a result here, with its exit status inside; ran holds an
        // error only when the run itself went wrong.
        auto ran = matching::runWithin({"/bin/sh", "-c", c.script}, c.input, c.limit);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(ran) << ran.error().message;
        // 8 seconds is below both the 10 s limit and the 30 s sleeps, so a run that merely waited
        // for either one fails. This also covers the grandchild case: noZombie can't see a
        // grandchild, but waiting for it to let go of the pipe would take 30 s.
        EXPECT_LT(took, 8s);
        EXPECT_EQ(ran->overTime, c.overTime);
        EXPECT_EQ(ran->overSize, c.overSize);
        if (c.exit >= 0) {
            ASSERT_TRUE(WIFEXITED(ran->status));
            EXPECT_EQ(WEXITSTATUS(ran->status), c.exit);
            // A plain comparison instead of EXPECT_EQ, so that a mismatch prints the size and not
            // 3 MiB of text.
            if (c.out == "*") EXPECT_TRUE(ran->out == c.input) << ran->out.size();
            else EXPECT_EQ(ran->out, c.out);
            EXPECT_TRUE(ran->err.ends_with(c.errEnd)) << ran->err.substr(0, 200);
        } else {
            EXPECT_TRUE(WIFSIGNALED(ran->status));
            EXPECT_EQ(WTERMSIG(ran->status), SIGKILL);
        }
        // Checked after each case, since a child left behind by one would otherwise show up as the
        // fault of a later one.
        EXPECT_TRUE(noZombie());
    }
}

TEST(RunWithin, ChildGetsNoOtherDescriptors) {
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, like a socket of the server
    // 0 to 2 are the child's standard streams and are expected in the listing, so the test proves
    // something only if this descriptor lies above them.
    ASSERT_GE(leaked, 3);
    // ls prints the descriptors it has open itself. If the leaked one were number 3 and got
    // through, ls would open the folder as 4 and the listing would end in 4.
    auto ran = matching::runWithin({"/bin/ls", "/proc/self/fd"}, "", 5s);
    ::close(leaked);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, "0\n1\n2\n3\n");  // 3: the listing's own
}

TEST(RunWithin, ProgramByPathOrByNameAndOneThatCannotStart) {
    // A program that can't be started comes back as an error naming the path, not as a run with an
    // exit status.
    auto ran = matching::runWithin({"/nonexistent/python"}, "", 1s);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "spawn /nonexistent/python: no such file or directory");
    // A name without a slash has to be looked up in PATH, unlike the full paths used in the other
    // tests.
    auto byName = matching::runWithin({"sh", "-c", "echo found"}, "", 5s);  // GROOVANCE_PYTHON=python3
    ASSERT_TRUE(byName) << byName.error().message;
    EXPECT_EQ(byName->out, "found\n");
    EXPECT_TRUE(noZombie());
}

// Both parts of the note are optional and carry their own leading separator, so a job with nothing
// left out and nothing matched by order gives an empty string that can be appended as it is.
TEST(Notes, SomeOfAndLeftNote) {
    struct Case {
        std::vector<std::string> left;
        std::int64_t byOrder;
        std::string note;
    };
    // Up to three names are listed in full. With five, the first three stay and the rest become a
    // count: 5 - 3 gives "and 2 more". The song count also picks between "song" and "songs".
    const Case cases[] = {
        {{}, 0, ""},
        {{"b.mp3", "c.mp3"}, 1, " · left out: b.mp3, c.mp3 · 1 song matched by order only, worth a check"},
        {{"a", "b", "c"}, 0, " · left out: a, b, c"},
        {{"a", "b", "c", "d", "e"}, 0, " · left out: a, b, c and 2 more"},
        {{}, 3, " · 3 songs matched by order only, worth a check"},
    };
    for (const Case& c : cases) {
        Job j;
        j.left = c.left;
        j.byOrder = c.byOrder;
        EXPECT_EQ(matching::leftNote(j), c.note);
    }
    EXPECT_EQ(matching::someOf({"a", "b", "c", "d"}), "a, b, c and 1 more");
}

// A code folder with a fake matcher, a stage folder and one library with its queue folders.
class MatchingTest : public testing::Test {
protected:
    // Settings come first because the folders are made from them, and the libraries file is
    // written before it is loaded. Resetting python here also undoes the change that
    // AMatcherThatCannotRunFailsTheJob makes.
    void SetUp() override {
        root = test::scratchFolder("matching_test");
        settings().code = root + "/code";
        settings().python = "/usr/bin/python3";
        settings().data = root + "/data";
        settings().staging = root + "/staging";
        fs::create_directories(settings().code + "/import");
        fs::create_directories(settings().data);
        fs::create_directories(settings().staging);
        std::string lib = "\"name\": \"Main\", \"music\": \"" + root + "/music\", \"beetsLog\": \"" + root + "/beets.log\"";
        // One folder per queue, named in the library's JSON under the same key, so a test can tell
        // from root/q/ready or root/q/fill which queue a job went to.
        for (std::string q : {"ready", "asis", "fill", "copy", "add"}) {
            fs::create_directories(root + "/q/" + q);
            lib += ", \"" + q + "\": \"" + root + "/q/" + q + "\"";
        }
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before loadLibraries reads it.
        std::ofstream(root + "/libraries.json") << R"({"Libraries": {"main": {)" + lib + "}}}";
        ASSERT_TRUE(libraries::loadLibraries(root + "/libraries.json"));
    }
    void TearDown() override {
        // The job list is guarded by the state lock, so it is held here and in stagedJob while the
        // list is changed.
        std::lock_guard lock(state::stateLock());
        jobs::list().clear();
        fs::remove_all(root);
    }

    // Replaces any earlier script, so a loop can call it once per case. The body can use sys and
    // json without importing them.
    void fakeMatcher(const std::string& body) {
        std::ofstream(settings().code + "/import/match.py") << "import sys, json\n" << body << "\n";
    }

    // Finishes the job and checks it failed with the note, its stage folder gone.
    static void expectFinishFails(const std::shared_ptr<Job>& live, const std::string& note) {
        auto done = matching::finishJob(live);
        // A failed match is not a failed call: finishJob still returns the job, and the reason
        // stands in its state and note. SecondFinishWhileMatchingIsRefused shows the other kind, a
        // real error.
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->state, "failed");
        EXPECT_EQ(done->note, note);
        // The flag must be cleared on failure too, since finishJob refuses a job that still has it
        // set.
        EXPECT_FALSE(done->matching);
        EXPECT_FALSE(fs::exists(live->stage()));
    }

    // A live job of three tracks with files a.mp3, b.mp3, c.mp3 in its stage folder.
    std::shared_ptr<Job> stagedJob(const std::string& kind = "album") {
        auto j = std::make_shared<Job>();
        j->id = "abc123";
        j->kind = kind;
        j->lib = "main";
        j->state = "downloading";
        j->artist = "AC/DC";
        j->title = "Back: in Black";
        // Positions in the album's track list, counted from 0, as is the i in the matcher's
        // answers. The track number n below counts from 1, so position 2 is track 3, "T3".
        j->want = {0, 1, 2};
        if (kind == "fill") j->libDir = root + "/music/AC_DC/Back";
        j->meta = catalogue::Meta{.album = "Back: in Black", .albumartist = "AC/DC"};
        for (int n = 1; n <= 3; ++n)
            j->meta->tracks.push_back(catalogue::MetaTrack{.n = n, .title = "T" + std::to_string(n), .artist = "AC/DC"});
        fs::create_directories(j->stage());
        for (const char* f : {"a.mp3", "b.mp3", "c.mp3"}) std::ofstream(j->stage() + "/" + f) << "x";
        std::lock_guard lock(state::stateLock());
        // Replaces the whole list, so the job of an earlier case with the same id does not stay
        // beside this one.
        jobs::list() = {j};
        return j;
    }

    // The scratch folder of the running test, deleted in TearDown. The expected paths and error
    // texts are built from it.
    std::string root;
};

TEST_F(MatchingTest, MatcherFailuresNameTheirReason) {
    struct Case {
        const char* name;
        std::string script;
        std::string note;  // after "Could not read the files: "
    };
    // The reason is the last line of standard error with the blanks around it trimmed, so "first"
    // is dropped in the first case. With nothing written there, the exit status or the signal
    // number stands in. The huge output is 9 MiB of "[", which is bad JSON as well, yet the size
    // is what gets reported.
    const Case cases[] = {
        {"exit with reason on the last line", "sys.stderr.write('first\\n  the real reason  \\n'); sys.exit(1)",
         "the real reason"},
        {"exit without a word", "sys.exit(4)", "the matcher ended with exit status 4"},
        {"a long last line is kept whole", "sys.stderr.write('x' * 3000); sys.exit(1)", std::string(3000, 'x')},
        {"crash by signal", "import os, signal; os.kill(os.getpid(), signal.SIGSEGV)",
         "the matcher was stopped by signal 11"},
        {"garbage on success", "print('not json at all')", "the matcher's answer could not be read: "},
        {"wrong shape", "print(json.dumps({'files': 'x'}))", "the matcher's answer could not be read: "},
        {"huge output", "sys.stdout.write('[' * (9 << 20))", "the matcher's answer is too large"},
    };
    // The shape the answer is parsed into. In the "wrong shape" case files is a string where a
    // list is required, so valid JSON is still refused.
    struct Said {
        std::vector<jobs::Match> files;
        static constexpr auto jsonFields() { return std::tuple{json::field("files", &Said::files)}; }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeMatcher(c.script);
        Said said;
        auto r = matching::matcher(said, "", {"inspect", root});
        ASSERT_FALSE(r);
        // Only the start is compared, because the parser's own words follow "could not be read: ".
        EXPECT_TRUE(r.error().message.starts_with("Could not read the files: " + c.note)) << r.error().message;
    }
}

TEST_F(MatchingTest, BadAnswersFailTheJobAndNothingOutsideTheStageIsTouched) {
    std::ofstream(root + "/outside.mp3") << "keep";
    struct Case {
        const char* name;
        std::string answer;  // Python expression printed as JSON
        std::string note;
    };
    const std::string bad = "Could not read the files: ";
    // With three tracks, valid positions are 0 to 2, so 3 and -1 are both refused. The last case
    // names a missing file in left but still gets the "None of these files" note: an answer
    // without matches is settled before its leftovers are checked.
    const Case cases[] = {
        {"left names a path outside", R"({"files": [{"file": "a.mp3", "i": 0, "how": "tags"}], "left": ["../../outside.mp3"]})",
         bad + "the matcher named a file that is not one of them: ../../outside.mp3"},
        {"file names a path outside", R"({"files": [{"file": "../x", "i": 0, "how": "tags"}]})",
         bad + "the matcher named a file that is not one of them: ../x"},
        {"file that is not there", R"({"files": [{"file": "zz.mp3", "i": 0, "how": "tags"}]})",
         bad + "the matcher named a file that is not one of them: zz.mp3"},
        {"dot", R"({"files": [{"file": "a.mp3", "i": 0, "how": "tags"}], "left": ["."]})",
         bad + "the matcher named a file that is not one of them: ."},
        {"empty name", R"({"files": [{"file": "", "i": 0, "how": "tags"}]})",
         bad + "the matcher named a file that is not one of them: "},
        {"position past the end", R"({"files": [{"file": "a.mp3", "i": 3, "how": "tags"}]})",
         bad + "the matcher named song 3 of an album of 3"},
        {"negative position", R"({"files": [{"file": "a.mp3", "i": -1, "how": "tags"}]})",
         bad + "the matcher named song -1 of an album of 3"},
        {"one file twice", R"({"files": [{"file": "a.mp3", "i": 0, "how": "tags"}, {"file": "a.mp3", "i": 1, "how": "order"}]})",
         bad + "the matcher matched a.mp3 twice"},
        {"matched and left out", R"({"files": [{"file": "a.mp3", "i": 0, "how": "tags"}], "left": ["a.mp3"]})",
         bad + "the matcher both matched and left out a.mp3"},
        {"nothing matched", R"({"files": [], "left": ["a.mp3"]})", "None of these files match the songs on this album"},
        {"nothing matched, strays not there", R"({"left": ["zz.mp3"]})", "None of these files match the songs on this album"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The triple quotes let the JSON pass through Python unchanged, double quotes included.
        fakeMatcher("sys.stdin.read(); print('''" + c.answer + "''')");
        // A failed finish deletes the stage folder, so each case needs a new one.
        auto live = stagedJob();
        expectFinishFails(live, c.note);
        // From root/staging/abc123, "../../outside.mp3" leads to exactly this file, so deleting
        // leftovers by the given name would hit it.
        EXPECT_EQ(slurp(root + "/outside.mp3"), "keep");
        EXPECT_TRUE(fs::is_empty(root + "/q/ready"));
    }
}

TEST_F(MatchingTest, GoodAnswerHandsTheFolderOnWithTheWantedTracksAsInput) {
    // logFrom is expected to be the size of the log before the import, so that the 14 bytes of
    // earlier entries can be told from what this job adds.
    std::ofstream(root + "/beets.log") << "skip /earlier\n";  // 14 bytes
    // The fake matcher records its input and arguments next to the stage folder.
    fakeMatcher("open(sys.argv[2] + '.input', 'w').write(sys.stdin.read() + '\\n' + ' '.join(sys.argv[1:2]))\n"
                "print(json.dumps({'files': [{'file': 'a.mp3', 'i': 2, 'how': 'order'}, {'file': 'b.mp3', 'i': 0, "
                "'how': 'tags'}], 'left': ['c.mp3']}))");
    auto live = stagedJob();
    // Out of order and without position 1, to show that the matcher is sent only the wanted tracks
    // and in this order. total still counts the whole album, so it stays 3.
    live->want = {2, 0};
    auto done = matching::finishJob(live);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->state, "importing");
    EXPECT_EQ(done->note, "Tagging, adding artwork and converting to 256k MP3…");
    // Two files were matched, and only a.mp3 was matched by "order", which makes byOrder 1.
    EXPECT_EQ(done->matched, 2);
    EXPECT_EQ(done->byOrder, 1);
    EXPECT_EQ(done->left, std::vector<std::string>{"c.mp3"});
    // Characters that don't fit a file name become "_": "AC/DC" gives "AC_DC" and "Back: in Black"
    // gives "Back_ in Black". The job's id in brackets keeps folders of equal titles apart.
    EXPECT_EQ(done->readyDir, "AC_DC - Back_ in Black (abc123)");
    EXPECT_EQ(done->logFrom, 14);
    EXPECT_EQ(done->progress, 1);
    EXPECT_GT(done->readyAt, 0);
    // The record lies beside the stage folder and not in it, so it is still there after that
    // folder has moved. Unknown isrc and duration are sent as null, not left out.
    EXPECT_EQ(slurp(live->stage() + ".input"),
              R"({"total":3,"tracks":[{"i":2,"n":3,"title":"T3","artist":"AC/DC","isrc":null,"duration":null},)"
              R"({"i":0,"n":1,"title":"T1","artist":"AC/DC","isrc":null,"duration":null}]})"
              "\nmatch");
    const std::string q = root + "/q/ready/" + done->readyDir;
    EXPECT_TRUE(fs::exists(q + "/a.mp3"));
    EXPECT_TRUE(fs::exists(q + "/b.mp3"));
    EXPECT_FALSE(fs::exists(q + "/c.mp3"));
    EXPECT_FALSE(fs::exists(q + "/crate.json"));  // only fill jobs get one here
    EXPECT_FALSE(fs::exists(live->stage()));
}

TEST_F(MatchingTest, SecondFinishWhileMatchingIsRefused) {
    auto live = stagedJob();
    // Stands for a first finish still under way. The second call must return an error and leave
    // the job's files alone, because the first one is still working on them.
    live->matching = true;
    auto again = matching::finishJob(live);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 409);
    EXPECT_EQ(again.error().message, "Already matching these files");
    EXPECT_TRUE(fs::exists(live->stage() + "/a.mp3"));
}

TEST_F(MatchingTest, AMatcherThatCannotRunFailsTheJob) {
    struct Case {
        const char* name;
        std::string python;
        bool script;
        std::string note;
    };
    // Each case lacks just one thing: the first has a good script but no interpreter, the second
    // an interpreter but no script. In the second, the reason is Python's own last line on
    // standard error.
    const Case cases[] = {
        {"no interpreter", "/nonexistent/python", true,
         "Could not read the files: spawn /nonexistent/python: no such file or directory"},
        {"no script", "/usr/bin/python3", false,
         "Could not read the files: /usr/bin/python3: can't open file '" + root +
             "/code/import/match.py': [Errno 2] No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings().python = c.python;
        // The script of the case before would otherwise still be there and the second case would
        // succeed.
        fs::remove(settings().code + "/import/match.py");
        if (c.script) fakeMatcher("print(json.dumps({'files': [{'file': 'a.mp3', 'i': 0, 'how': 'tags'}]}))");
        auto live = stagedJob();
        expectFinishFails(live, c.note);
    }
}

TEST_F(MatchingTest, ACrateOrMoveThatFailsFailsTheJobWithItsError) {
    fakeMatcher("sys.stdin.read(); print(json.dumps({'files': [{'file': 'a.mp3', 'i': 0, 'how': 'tags'}]}))");
    const std::string stage = settings().staging + "/abc123";
    const std::string readyDir = "AC_DC - Back_ in Black (abc123)";
    struct Case {
        const char* name;
        std::string kind;
        std::string blocker;  // a folder made in the crate's way, or a file put in place of the queue
        std::string note;
    };
    // A folder at crate.json.tmp makes opening it for writing fail. A plain file at root/q/ready
    // makes any path below it invalid, so the rename fails with "not a directory".
    const Case cases[] = {
        {"crate cannot be written", "fill", stage + "/crate.json.tmp",
         "open " + stage + "/crate.json.tmp: is a directory"},
        {"move fails", "album", root + "/q/ready",
         "rename " + stage + " " + root + "/q/ready/" + readyDir + ": not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto live = stagedJob(c.kind);
        // The crate's blocker lies inside the stage folder, so it can only be put there after
        // stagedJob. The queue's blocker has to replace an existing folder, which is removed
        // first.
        if (c.blocker.starts_with(stage)) {
            fs::create_directories(c.blocker);
        } else {
            fs::remove_all(c.blocker);
            std::ofstream(c.blocker) << "in the way";
        }
        auto done = matching::finishJob(live);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->state, "failed");
        EXPECT_EQ(done->note, c.note);
        EXPECT_FALSE(fs::exists(live->stage()));
        // For the fill job this shows the order of steps: the crate is written before the move, so
        // a folder without its crate does not reach the queue.
        EXPECT_TRUE(fs::is_empty(root + "/q/fill"));
    }
}

TEST_F(MatchingTest, FillJobGetsItsCrateAndNote) {
    struct Case {
        const char* name;
        std::string files;
        std::string note;
    };
    const Case cases[] = {
        {"one song", "[{'file': 'b.mp3', 'i': 1, 'how': 'tags'}]", "Adding the song to the album…"},
        {"three songs",
         "[{'file': 'a.mp3', 'i': 0, 'how': 'tags'}, {'file': 'b.mp3', 'i': 1, 'how': 'tags'}, "
         "{'file': 'c.mp3', 'i': 2, 'how': 'tags'}]",
         "Adding 3 songs to the album…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeMatcher("sys.stdin.read(); print(json.dumps({'files': " + c.files + "}))");
        auto live = stagedJob("fill");
        auto done = matching::finishJob(live);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->state, "importing");
        EXPECT_EQ(done->note, c.note);
        EXPECT_EQ(done->logFrom, 0);  // no beets log yet
        const std::string q = root + "/q/fill/" + done->readyDir;
        EXPECT_TRUE(fs::exists(q + "/crate.json"));
        // Both cases use the same id and titles and so the same folder name. Left in place, this
        // folder would make the next rename fail, as it is not empty.
        fs::remove_all(q);
    }
}

// Compares the written file byte by byte, so key order, the one-space indent and the unescaped
// "<&>" are all part of what is checked.
TEST_F(MatchingTest, CrateFormsKeepKeyOrderAndNullRules) {
    Job j;
    j.kind = "fill";
    j.libDir = "/m/Artist/Album";
    j.meta = catalogue::Meta{.album = "Album <&>", .albumartist = "Artist", .year = 2019, .date = "2019-03-01",
                             .cover = "http://c/x.jpg", .type = "album"};
    j.meta->tracks = {catalogue::MetaTrack{.n = 1, .title = "One", .artist = "A"},
                      catalogue::MetaTrack{.n = 2, .title = "Two", .artist = "B", .isrc = "GB1", .duration = 201}};
    // i is 1, so the file's entry takes its number, title and other details from the second track,
    // "Two".
    j.map = {jobs::Match{.file = "02 two.mp3", .i = 1, .how = "tags"}};
    struct Case {
        const char* name;
        std::string cover;
        matching::CrateForm form;
        std::string want;
    };
    // The end of the file, the same in both forms. total is the album's track count, 2, although
    // only one file is listed.
    const std::string files =
        "\"trust\": true,\n \"files\": [\n  {\n   \"file\": \"02 two.mp3\",\n   \"n\": 2,\n   \"title\": \"Two\",\n"
        "   \"artist\": \"B\",\n   \"isrc\": \"GB1\",\n   \"duration\": 201,\n   \"total\": 2\n  }\n ]\n}";
    // The fill form takes its cover from the job and writes null for an empty one. The as-is form
    // takes it from the album's meta data: its case leaves the job's cover empty and still expects
    // x.jpg. Details not known, such as genre and upc, are written as null.
    const Case cases[] = {
        {"fill form", "http://c/big.jpg", matching::CrateForm::fill,
         "{\n \"libDir\": \"/m/Artist/Album\",\n \"cover\": \"http://c/big.jpg\",\n " + files},
        {"fill form without a cover", "", matching::CrateForm::fill, "{\n \"libDir\": \"/m/Artist/Album\",\n \"cover\": null,\n " + files},
        {"as-is form", "", matching::CrateForm::asIs,
         "{\n \"album\": \"Album <&>\",\n \"albumartist\": \"Artist\",\n \"year\": 2019,\n \"date\": \"2019-03-01\",\n"
         " \"genre\": null,\n \"label\": null,\n \"cover\": \"http://c/x.jpg\",\n \"type\": \"album\",\n \"upc\": null,\n"
         " \"tracks\": [\n  {\n   \"n\": 1,\n   \"title\": \"One\",\n   \"artist\": \"A\",\n   \"isrc\": null,\n"
         "   \"duration\": null\n  },\n  {\n   \"n\": 2,\n   \"title\": \"Two\",\n   \"artist\": \"B\",\n"
         "   \"isrc\": \"GB1\",\n   \"duration\": 201\n  }\n ],\n " + files},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        j.cover = c.cover;
        ASSERT_TRUE(matching::writeCrate(j, root, c.form));
        EXPECT_EQ(slurp(root + "/crate.json"), c.want);
        // Mode 0644: others may read the crate, but only its owner may change it.
        EXPECT_EQ(fs::status(root + "/crate.json").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        EXPECT_FALSE(fs::exists(root + "/crate.json.tmp"));
    }
}

}  // namespace
}  // namespace groovance
