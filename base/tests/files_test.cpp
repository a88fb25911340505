/*
 * Exercises the file helpers of base/files.h on a real file system, checking the exact error text
 * as well as the results. Except for the Trash tests, each test that touches the disk works in its
 * own TempDir, builds fixtures with put and std::filesystem, then reads the outcome back through
 * get and modeOf. The Trash tests share one scratch home from trashHome, since GIO reads its
 * environment once per process. The umask is process-wide too, so each test that checks modes sets
 * it first and does not depend on test order.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/files.h"

namespace groovance::files {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for one scope. The destructor also runs when a failed ASSERT returns early,
// so fixtures need no cleanup of their own.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp needs the six trailing X's and rewrites them in place, hence a mutable string
        // rather than a literal.
        std::string t = (fs::temp_directory_path() / "files_test.XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing a filesystem error, which would
        // end the process if it left a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Truncates an existing file. The unnamed stream closes at the end of the statement, so the bytes
// are written out before the next line runs. A failed write is not reported here.
void put(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A failed read comes back as its message in angle brackets, so one EXPECT_EQ can check either the
// content or the error.
std::string get(const std::string& path) {
    auto r = readFile(path);
    return r ? *r : "<" + r.error().message + ">";
}

// Follows links, and masks off the file type so that only permission and special bits remain. -1
// means stat failed and can equal no real mode.
int modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(OsError, ReadsLikeGosPathErrors) {
    struct Case {
        const char* op;
        int errnum;
        const char* want;
    };
    // The last row uses a number the system has no text for, so the number itself must appear in
    // the message.
    const Case kCases[] = {
        {"open", ENOENT, "open /x/y: no such file or directory"},
        {"open", EEXIST, "open /x/y: file exists"},
        {"mkdir", ENOTDIR, "mkdir /x/y: not a directory"},
        {"write", ENOSPC, "write /x/y: no space left on device"},
        {"read", EIO, "read /x/y: input/output error"},
        {"open", EACCES, "open /x/y: permission denied"},
        {"open", 9999, "open /x/y: errno 9999"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.want);
        auto e = osError(c.op, "/x/y", c.errnum);
        EXPECT_EQ(e.message, c.want);
        EXPECT_EQ(e.status, 0);
    }
    EXPECT_EQ(osError("rename", "a", "b", EXDEV).message, "rename a b: invalid cross-device link");
}

TEST(WriteWhole, ReplacesTheFileAndLeavesNoTemporary) {
    TempDir dir;
    ::umask(022);
    std::string path = dir.path + "/jobs.json";
    ASSERT_TRUE(writeWhole(path, "first"));
    EXPECT_EQ(get(path), "first");
    // Umask 022 clears the write bit for group and others: a file requested with 0666 ends as
    // 0644.
    EXPECT_EQ(modeOf(path), 0644);
    // The length is needed because the text holds a zero byte: 2 + 1 + 4 = 7. Without it the
    // string would end after "se".
    ASSERT_TRUE(writeWhole(path, std::string("se\0cond", 7)));
    EXPECT_EQ(get(path), std::string("se\0cond", 7));
    ASSERT_TRUE(writeWhole(path, ""));
    EXPECT_EQ(get(path), "");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(WriteWhole, FailedRenameKeepsTheOldContentAndTheTemporary) {
    TempDir dir;
    // A non-empty folder under the real name: the rename over it must fail.
    std::string path = dir.path + "/state";
    fs::create_directory(path);
    put(path + "/old", "old content");
    auto r = writeWhole(path, "new content");
    ASSERT_FALSE(r);
    // The message names both paths because the failing step is the rename. By then the new bytes
    // are complete under the .tmp name, and they stay there.
    EXPECT_EQ(r.error().message, "rename " + path + ".tmp " + path + ": is a directory");
    EXPECT_EQ(get(path + "/old"), "old content");
    EXPECT_EQ(get(path + ".tmp"), "new content");

    // Here the parent folder is missing, so the failure comes earlier, at opening the temporary,
    // and the message names that file.
    auto open = writeWhole(dir.path + "/no/such/file", "x");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message, "open " + dir.path + "/no/such/file.tmp: no such file or directory");
}

TEST(CopyFile, CopiesEveryByteAndFollowsALinkedSource) {
    TempDir dir;
    ::umask(022);
    // 5,242,897 bytes: the odd 17 keeps the size from being a multiple of any even buffer size, so
    // a copy in blocks must handle a short last one.
    std::string big(5 * 1024 * 1024 + 17, '\0');
    // The fixed seed gives the same bytes on every run.
    std::mt19937 rng(7);
    for (auto& c : big) c = static_cast<char>(rng());
    struct Case {
        const char* name;
        std::string content;
    };
    const Case kCases[] = {{"several MB", big}, {"empty", ""}, {"tiny", "x"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string src = dir.path + "/src-" + c.name, dst = dir.path + "/dst-" + c.name;
        put(src, c.content);
        ASSERT_TRUE(copyFile(src, dst));
        // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of random bytes.
        EXPECT_TRUE(get(dst) == c.content);
        EXPECT_EQ(modeOf(dst), 0644);
    }
    fs::create_symlink(dir.path + "/src-tiny", dir.path + "/link");
    ASSERT_TRUE(copyFile(dir.path + "/link", dir.path + "/via-link"));
    EXPECT_FALSE(fs::is_symlink(dir.path + "/via-link"));
    EXPECT_EQ(get(dir.path + "/via-link"), "x");
}

TEST(CopyFile, NeverOverwritesAndCleansUpAfterAFailedCopy) {
    TempDir dir;
    std::string src = dir.path + "/src", dst = dir.path + "/dst", missing = dir.path + "/missing";
    put(src, "new");
    put(dst, "precious");
    // The target does not exist. A copy that followed this link would create it, which the check
    // on /target below would catch.
    fs::create_symlink(dir.path + "/target", dir.path + "/dangling");
    fs::create_directory(dir.path + "/folder");
    struct Case {
        const char* name;
        std::string from, to, want;
    };
    const Case kCases[] = {
        {"existing destination", src, dst, "open " + dst + ": file exists"},
        {"link as destination is not followed", src, dir.path + "/dangling", "open " + dir.path + "/dangling: file exists"},
        {"missing source", missing, dir.path + "/out1", "open " + missing + ": no such file or directory"},
        {"folder as source", dir.path + "/folder", dir.path + "/out2", "read " + dir.path + "/folder: is a directory"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto r = copyFile(c.from, c.to);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }
    EXPECT_EQ(get(dst), "precious");
    EXPECT_FALSE(fs::exists(dir.path + "/target"));
    EXPECT_FALSE(fs::exists(dir.path + "/out1"));
    EXPECT_FALSE(fs::exists(dir.path + "/out2"));  // created, then removed when the copy failed
}

TEST(RemoveAll, RemovesTheTreeButNeverFollowsALink) {
    TempDir dir;
    std::string tree = dir.path + "/tree", outside = dir.path + "/outside";
    fs::create_directories(tree + "/a/b/.hidden");
    put(tree + "/a/b/.hidden/f", "1");
    put(tree + "/a/x", "2");
    put(tree + "/.dot", "3");
    fs::create_directories(outside + "/keep");
    put(outside + "/keep/me", "safe");
    // Both links lead out of the tree. If removal went through either of them, the file keep/me
    // would be lost.
    fs::create_directory_symlink(outside, tree + "/a/link");
    fs::create_symlink(outside + "/keep/me", tree + "/filelink");

    ASSERT_TRUE(removeAll(tree));
    // symlink_status looks at the entry itself, so a leftover link would be noticed even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(get(outside + "/keep/me"), "safe");

    // A link given itself goes, its target stays; a missing path and a file are fine too.
    fs::create_directory_symlink(outside, dir.path + "/l");
    ASSERT_TRUE(removeAll(dir.path + "/l"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path + "/l")));
    EXPECT_EQ(get(outside + "/keep/me"), "safe");
    EXPECT_TRUE(removeAll(dir.path + "/missing"));
    ASSERT_TRUE(removeAll(outside + "/keep/me"));
    EXPECT_FALSE(fs::exists(outside + "/keep/me"));
}

TEST(ClearFolder, EmptiesTheFolderHiddenEntriesIncluded) {
    TempDir dir;
    std::string staging = dir.path + "/staging";
    fs::create_directories(staging + "/job/.sub");
    put(staging + "/job/.sub/f", "1");
    put(staging + "/.hidden", "2");
    put(staging + "/file", "3");
    // This link points at the folder that holds staging. Following it would delete staging itself
    // along with everything beside it.
    fs::create_symlink(dir.path, staging + "/up");
    clearFolder(staging);
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_TRUE(fs::is_empty(staging));
    EXPECT_TRUE(fs::is_directory(dir.path));
    clearFolder(dir.path + "/missing");  // nothing to do, nothing thrown
}

TEST(Folders, MakeListRemoveAndRename) {
    TempDir dir;
    ::umask(022);
    // The trailing slash is deliberate input: makeDirs and isDir must both accept it.
    std::string deep = dir.path + "/a/b/c/";
    ASSERT_TRUE(makeDirs(deep));
    EXPECT_TRUE(isDir(deep));
    // Folders made on the way count too: 0777 less umask 022 gives 0755.
    EXPECT_EQ(modeOf(dir.path + "/a/b"), 0755);
    EXPECT_TRUE(makeDirs(deep));  // already there

    put(dir.path + "/a/file", "x");
    auto under = makeDirs(dir.path + "/a/file/sub");
    ASSERT_FALSE(under);
    // The error names the component that blocks the way, not the whole path asked for.
    EXPECT_EQ(under.error().message, "mkdir " + dir.path + "/a/file: not a directory");

    fs::create_directory_symlink(dir.path + "/a/b", dir.path + "/a/.link");
    auto list = listDir(dir.path + "/a");
    ASSERT_TRUE(list) << list.error().message;
    // The entries are expected in byte order of their names: '.' sorts before 'b', and 'b' before
    // 'f'. The link to a folder is listed with dir false.
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].name, ".link");
    EXPECT_FALSE((*list)[0].dir);
    EXPECT_EQ((*list)[1].name, "b");
    EXPECT_TRUE((*list)[1].dir);
    EXPECT_EQ((*list)[2].name, "file");
    auto noList = listDir(dir.path + "/none");
    ASSERT_FALSE(noList);
    EXPECT_EQ(noList.error().message, "open " + dir.path + "/none: no such file or directory");

    struct Case {
        std::string path, want;  // want empty: removed
    };
    // The order of the rows matters. The first three remove file, c and .link, yet b is still
    // inside a, so removing a must fail as not empty.
    const Case kCases[] = {
        {dir.path + "/a/file", ""},
        {dir.path + "/a/b/c", ""},
        {dir.path + "/a/.link", ""},
        {dir.path + "/a", "remove " + dir.path + "/a: directory not empty"},
        {dir.path + "/gone", "remove " + dir.path + "/gone: no such file or directory"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        auto r = remove(c.path);
        // Success is mapped to an empty string, so one comparison covers both outcomes.
        EXPECT_EQ(r ? "" : r.error().message, c.want);
    }
    EXPECT_TRUE(isDir(dir.path + "/a/b"));

    ASSERT_TRUE(renameFile(dir.path + "/a", dir.path + "/z"));
    EXPECT_TRUE(isDir(dir.path + "/z/b"));
    // The source was renamed away just above, so this second attempt must report it missing.
    auto r = renameFile(dir.path + "/a", dir.path + "/y");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "rename " + dir.path + "/a " + dir.path + "/y: no such file or directory");
}

TEST(Stat, SizeAndTimeOfRegularFilesOnlyFollowingLinks) {
    TempDir dir;
    std::string file = dir.path + "/f";
    put(file, "12345");
    fs::create_symlink(file, dir.path + "/link");
    fs::create_symlink(dir.path + "/nothing", dir.path + "/dangling");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // modTime counts nanoseconds since the epoch: 2 s and 5 ns would give 2,000,000,005. The
    // 64-bit factor keeps the product from being computed in a narrower type.
    std::int64_t mtime = st.st_mtim.tv_sec * std::int64_t{1'000'000'000} + st.st_mtim.tv_nsec;

    EXPECT_EQ(fileSize(file), 5);
    EXPECT_EQ(fileSize(dir.path + "/link"), 5);
    // A folder has no size here, and neither does a missing path: both give nullopt rather than 0,
    // which would be a valid size for an empty file.
    EXPECT_EQ(fileSize(dir.path), std::nullopt);
    EXPECT_EQ(fileSize(dir.path + "/nothing"), std::nullopt);
    EXPECT_EQ(modTime(dir.path + "/link"), mtime);
    EXPECT_EQ(modTime(dir.path), std::nullopt);
    EXPECT_TRUE(exists(dir.path));
    EXPECT_TRUE(exists(dir.path + "/link"));
    // exists follows links, so a link whose target is missing counts as absent.
    EXPECT_FALSE(exists(dir.path + "/dangling"));
    EXPECT_FALSE(isDir(file));

    EXPECT_EQ(get(dir.path + "/nothing"), "<open " + dir.path + "/nothing: no such file or directory>");
    EXPECT_EQ(get(dir.path), "<read " + dir.path + ": is a directory>");
}

// GIO finds the home Trash through HOME and XDG_DATA_HOME, read once per process: point both at a
// scratch folder before the first GIO call, so tests never touch a real Trash.
const std::string& trashHome() {
    // Both statics are initialised on the first call, in this order, because the lambda needs
    // home.path. The folder then lasts until the process exits, so every Trash test must get its
    // paths from here before calling trash.
    static TempDir home;
    static bool set = [] {
        ::setenv("HOME", home.path.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path + "/data").c_str(), 1);
        return true;
    }();
    (void)set;
    return home.path;
}

TEST(Trash, MissingPathGivesTheReason) {
    std::string missing = trashHome() + "/not-here";
    auto r = trash(missing);
    ASSERT_FALSE(r);
    // The wording after the prefix comes from outside this test, so it only checks that some text
    // follows and that it is not the fallback.
    const std::string prefix = "Could not move to the Trash: ";
    EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix);
    EXPECT_GT(r.error().message.size(), prefix.size());
    EXPECT_NE(r.error().message, prefix + "no reason given");
}

TEST(Trash, MovesFilesAndFoldersIntoTheHomeTrash) {
    const std::string& home = trashHome();
    std::string file = home + "/song.flac", folder = home + "/Album";
    put(file, "audio");
    fs::create_directory(folder);
    put(folder + "/cover.jpg", "jpg");
    auto r = trash(file);
    // The first call decides whether trashing works in this environment at all. Once it has
    // succeeded, a failure for the folder is a real one.
    if (!r) GTEST_SKIP() << "GIO cannot trash here: " << r.error().message;
    ASSERT_TRUE(trash(folder));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(folder));
    // The Trash lies under the XDG_DATA_HOME set in trashHome: items go to files/, and a matching
    // .trashinfo record to info/. The names are unchanged because the scratch Trash holds nothing
    // else by those names.
    EXPECT_EQ(get(home + "/data/Trash/files/song.flac"), "audio");
    EXPECT_EQ(get(home + "/data/Trash/files/Album/cover.jpg"), "jpg");
    EXPECT_TRUE(fs::exists(home + "/data/Trash/info/song.flac.trashinfo"));
}

}  // namespace
}  // namespace groovance::files
