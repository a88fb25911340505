/*
 * Exercises the libraries module against real folders: loading the libraries file, comparing
 * names, and finding albums through an index or straight from disk. The loaded list and its index
 * are shared by the whole process, so tests that need them first load a file of their own. Index
 * answers depend on a fixed order: folders are made, the libraries are loaded, and only then does
 * `indexLibrary` make their albums known to `inLibrary`. `libraryFolder` needs the load but not
 * the index. The tests of old names and album titles build bare `Library` values and touch no
 * disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "server/music/libraries.h"

namespace groovance {
namespace {

namespace fs = std::filesystem;
using libraries::Library;

// A scratch folder with a music tree per library and the libraries file that names them.
class LibrariesTest : public testing::Test {
protected:
    // `mkdtemp` replaces the X's in place, so it needs the string's own writable buffer, and the
    // name is ready to use only after the call. Each test thus gets a folder no other run shares.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "libraries_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    // Links are removed as links, without following them, so a test may link folders inside the
    // tree freely.
    void TearDown() override { fs::remove_all(root); }

    std::string path(const std::string& rel) const { return root + "/" + rel; }
    void folder(const std::string& rel) const { fs::create_directories(path(rel)); }
    // The parent folders come first, because opening a stream creates only the file. The stream is
    // a temporary that closes at the end of its statement, so the content is on disk when this
    // returns.
    void file(const std::string& rel, const std::string& content = "") const {
        fs::create_directories(fs::path(path(rel)).parent_path());
        std::ofstream(path(rel)) << content;
    }
    // Every call writes the same path and replaces the content before it, so a test can load a
    // second set of libraries in the same folder.
    std::string librariesFile(const std::string& content) const {
        file("libraries.json", content);
        return path("libraries.json");
    }
    // main at <root>/main, anna (filing "apple") at <root>/anna; loaded and indexed.
    void loadTwo() {
        // The scratch paths are pasted into the JSON unescaped, so they must hold no quote or
        // backslash.
        auto p = librariesFile(R"({"Libraries": {
            "main": {"name": "Main", "music": ")" + path("main") + R"("},
            "anna": {"name": "Anna", "music": ")" + path("anna") + R"(", "filing": "apple", "apple": true}}})");
        ASSERT_TRUE(libraries::loadLibraries(p));
    }

    // Holds no slash at its end; `path` adds the one between.
    std::string root;
};

// Field names match in any letter case ("LIBRARIES", "MUSIC", "LIB") and unknown fields are passed
// over. The list puts main first and sorts the rest by key, so zoe, main, anna in the file become
// main, anna, zoe. Music paths are tidied without being made absolute: "/m//main/./x/.." turns
// into "/m/main", while "rel//anna" stays relative.
TEST_F(LibrariesTest, LoadsSortedListPeopleAndCleanMusicFolders) {
    auto p = librariesFile(R"({
        "LIBRARIES": {
            "zoe": {"name": "Zoe", "music": "/m/zoe/", "unknown": [1, 2]},
            "main": {"Name": "Main", "MUSIC": "/m//main/./x/..", "apple": true, "filing": "apple",
                     "beetsDb": "/b/db", "beetsLog": "/b/log", "ready": "/q/r", "asis": "/q/a",
                     "fill": "/q/f", "copy": "/q/c", "add": "/q/d"},
            "anna": {"name": "Anna", "music": "rel//anna"}},
        "users": {"owner": {"lib": "main", "all": true}, "kid": {"LIB": "anna", "WishOnly": true}},
        "extra": 1})");
    ASSERT_TRUE(libraries::loadLibraries(p));

    const auto& list = libraries::libraryList();
    // A wrong size has to end the test here, as the next lines index into the list.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].key, "main");
    EXPECT_EQ(list[1].key, "anna");
    EXPECT_EQ(list[2].key, "zoe");
    EXPECT_EQ(list[0].music, "/m/main");
    EXPECT_EQ(list[1].music, "rel/anna");
    EXPECT_EQ(list[2].music, "/m/zoe");
    const Library& main = libraries::mainLibrary();
    // Compares addresses: the main library is the list's own first element, not a copy of it.
    EXPECT_EQ(&main, &list[0]);
    EXPECT_EQ(main.name, "Main");
    EXPECT_TRUE(main.apple);
    EXPECT_EQ(main.filing, "apple");
    EXPECT_EQ(main.beetsDb, "/b/db");
    EXPECT_EQ(main.beetsLog, "/b/log");
    EXPECT_EQ(main.ready, "/q/r");
    EXPECT_EQ(main.asis, "/q/a");
    EXPECT_EQ(main.fill, "/q/f");
    EXPECT_EQ(main.copy, "/q/c");
    EXPECT_EQ(main.add, "/q/d");

    ASSERT_NE(libraries::libNamed("zoe"), nullptr);
    EXPECT_EQ(libraries::libNamed("zoe")->name, "Zoe");
    // Keys are compared exactly, unlike the field names of the file and the names of people.
    EXPECT_EQ(libraries::libNamed("Zoe"), nullptr);
    EXPECT_EQ(libraries::libNamed(""), nullptr);

    const auto& people = libraries::people();
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people.at("owner").lib, "main");
    EXPECT_TRUE(people.at("owner").all);
    // A flag the file leaves out reads as false.
    EXPECT_FALSE(people.at("owner").wishOnly);
    EXPECT_EQ(people.at("kid").lib, "anna");
    EXPECT_FALSE(people.at("kid").all);
    EXPECT_TRUE(people.at("kid").wishOnly);
}

// An exact name is preferred, and only without one do ASCII letters match in either case. "josÉ"
// finds "JOSÉ" because the bytes of É are the same in both, while the é of "josé" has other bytes
// and finds nobody.
TEST_F(LibrariesTest, PeopleAreFoundInAnyAsciiLetterCaseAsTheMusicServerSignsThemIn) {
    auto p = librariesFile(R"({"Libraries": {"main": {"music": "/m"}},
        "Users": {"Bob": {"lib": "bob-caps"}, "bob": {"lib": "bob"}, "kid": {"lib": "kid"},
                  "JOSÉ": {"lib": "jose"}}})");
    ASSERT_TRUE(libraries::loadLibraries(p));
    struct Case {
        const char* name;
        const char* user;
        const char* lib;  // nullptr: no entry
    };
    // "Bob" and "bob" are two people with different libraries, so the rows tell which entry was
    // taken and not just that one was found. The row with a blank at the end shows that names are
    // not trimmed.
    const Case cases[] = {
        {"exact", "kid", "kid"},
        {"upper case", "KID", "kid"},
        {"mixed case", "kId", "kid"},
        {"exact wins over a case twin", "bob", "bob"},
        {"exact wins, the other way", "Bob", "bob-caps"},
        {"ascii letters fold beside other bytes", "josÉ", "jose"},
        {"other letters compare exactly", "josé", nullptr},
        {"no such person", "anna", nullptr},
        {"a blank more", "kid ", nullptr},
        {"empty", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const libraries::Person* person = libraries::personNamed(c.user);
        if (!c.lib) {
            EXPECT_EQ(person, nullptr);
            continue;
        }
        ASSERT_NE(person, nullptr);
        EXPECT_EQ(person->lib, c.lib);
    }
}

TEST_F(LibrariesTest, LoadErrorsStopStartupAndKeepWhatWasLoaded) {
    auto good = librariesFile(R"({"Libraries": {"main": {"name": "Kept", "music": "/m"}}})");
    // This load has to succeed first, or there would be nothing for the failing loads below to
    // leave in place.
    ASSERT_TRUE(libraries::loadLibraries(good));

    // A folder can be opened for reading and fails only at the read, hence "read" and not "open"
    // in the message wanted for it.
    folder("a folder");
    file("no-main.json", R"({"Libraries": {"anna": {"music": "/a"}}, "Users": {}})");
    file("empty.json", "{}");
    file("wrong-type.json", R"({"Libraries": {"main": {"music": 5}}})");
    file("wrong-shape.json", R"({"Libraries": ["main"]})");
    file("bad-bool.json", R"({"Libraries": {"main": {"apple": "yes"}}})");
    file("syntax.json", R"({"Libraries": )");
    struct Case {
        const char* name;
        std::string path;
        std::string want;
    };
    // Errors of the file system name the path, and errors of type name the field and both types.
    // The wanted syntax message is taken from the parser itself, so the loader has to pass it on
    // unchanged.
    const Case kCases[] = {
        {"missing file", path("missing.json"), "open " + path("missing.json") + ": no such file or directory"},
        {"a folder", path("a folder"), "read " + path("a folder") + ": is a directory"},
        {"no main", path("no-main.json"), path("no-main.json") + " has no main library"},
        {"no libraries at all", path("empty.json"), path("empty.json") + " has no main library"},
        {"wrong type", path("wrong-type.json"), "json: cannot unmarshal number into music of type string"},
        {"wrong shape", path("wrong-shape.json"), "json: cannot unmarshal array into Libraries of type object"},
        {"bad bool", path("bad-bool.json"), "json: cannot unmarshal string into apple of type bool"},
        {"syntax", path("syntax.json"), json::parse(R"({"Libraries": )").error().message},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto r = libraries::loadLibraries(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 0);
        EXPECT_EQ(r.error().message, c.want);
        // The size alone would not prove that the old list stayed: no-main.json holds one library
        // too. The name tells them apart.
        ASSERT_EQ(libraries::libraryList().size(), 1u);
        EXPECT_EQ(libraries::mainLibrary().name, "Kept");
    }
}

// Only the exact filing value "apple" cuts names; "Apple" counts as any other filing. Replacing
// forbidden characters, control characters and broken UTF-8 happens under both.
TEST(OldName, AppleFilingCutsAndReplaces) {
    const Library apple{.filing = "apple"};
    const Library other{.filing = "Apple"};
    const std::string fortyFive(45, 'x');
    struct Case {
        const char* name;
        std::string in;
        std::string wantApple;
        std::string wantOther;
    };
    // The row with combining accents has 41 pairs of a letter and an accent, 82 code points.
    // Composed first, they are 41 characters and the cut leaves 40; cutting before composing would
    // leave only 20 letters. The accents are then dropped from the result. The literal "a\xFF" "b"
    // is split because the b would otherwise be read as another hex digit.
    const Case kCases[] = {
        {"forbidden characters", "AC/DC", "ac dc", "ac dc"},
        {"cut at 40 characters", fortyFive, std::string(40, 'x'), fortyFive},
        {"trimmed before the cut", "\u00A0 " + fortyFive, std::string(40, 'x'), fortyFive},
        {"cut counts characters, composed first",
         [] { std::string s; for (int i = 0; i < 41; ++i) s += "e\u0301"; return s; }(), std::string(40, 'e'),
         std::string(41, 'e')},
        {"control characters", "a\tb", "a b", "a b"},
        {"invalid UTF-8", "a\xFF" "b", "a b", "a b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apple.oldName(c.in), c.wantApple);
        EXPECT_EQ(other.oldName(c.in), c.wantOther);
    }
}

TEST(IsAlbum, SameAlbumOrOldName) {
    const Library apple{.filing = "apple"};
    const Library other{};
    const std::string longTitle = "An Album Title That Runs On: Well Past Forty Characters (Live)";
    // The title's first 40 characters, with the colon turned into an underscore. The cut falls
    // after the F of "Forty", so the "(Live)" at the end is lost, and a folder filed this way can
    // match only through the old name.
    const std::string cutFolder = "An Album Title That Runs On_ Well Past F";
    struct Case {
        const char* name;
        std::string folder;
        std::string title;
        bool wantApple;
        bool wantOther;
    };
    // Notes such as a remaster or deluxe mark do not make another album, but "Live" does, unless
    // both sides carry it. Round and square brackets count the same.
    const Case kCases[] = {
        {"same key", "Abbey Road", "abbey road", true, true},
        {"remaster note", "Abbey Road", "Abbey Road (Remastered 2009)", true, true},
        {"live is another album", "Abbey Road", "Abbey Road (Live)", false, false},
        {"live both", "Abbey Road [Live]", "Abbey Road (Live) [Deluxe]", true, true},
        {"apple cut folder", cutFolder, longTitle, true, false},
        {"other title", "Help!", "Abbey Road", false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apple.isAlbum(c.folder, c.title), c.wantApple);
        EXPECT_EQ(other.isAlbum(c.folder, c.title), c.wantOther);
        // The one-call form agrees with its definition.
        EXPECT_EQ(apple.isAlbum(c.folder, c.title),
                  text::sameAlbum(c.folder, c.title) || text::plain(c.folder) == apple.oldName(c.title));
    }
}

TEST_F(LibrariesTest, IndexAnswersFromMemory) {
    // Cut at 40, the name ends in "Of So". The cut folder is made in both libraries, so only the
    // filing can explain why one finds it and the other does not.
    const std::string longArtist = "The Extremely Long Named Orchestra Of Somewhere";  // 47 characters
    folder("main/Beyoncé/Lemonade");
    folder("main/Beyoncé/.Hidden Album");
    file("main/Beyoncé/Notes.txt");
    folder("main/Beyonce/4");
    folder("main/.Hidden Artist/Secret");
    folder("main/Miles Davis Quintet/Relaxin'");
    folder("main/AC_DC/Back In Black");
    file("main/Loose Song.mp3");
    folder("anna/AC_DC/Back In Black");
    folder("anna/" + longArtist.substr(0, 40) + "/Suite");
    folder("main/" + longArtist.substr(0, 40) + "/Suite");
    // Loading comes after the folders are made, yet does not look at them: the first question
    // below is still answered with no.
    loadTwo();
    const Library& main = libraries::mainLibrary();
    const Library& anna = *libraries::libNamed("anna");

    // Before the first index everything is "not in the library".
    EXPECT_FALSE(libraries::inLibrary("Beyonce", "Lemonade", main));
    libraries::indexLibrary();

    struct Case {
        const char* name;
        std::string artist;
        std::string title;
        bool inMain;
        bool inAnna;
    };
    // The titles "Notes txt" and "Loose Song mp3" are spelled as the file names would read once
    // their dots are replaced, so a file wrongly taken for a folder would be found. The two
    // Beyoncé folders each hold other albums, and asking with the accent for "4" reaches the one
    // without it.
    const Case kCases[] = {
        {"accent on disk, none asked", "Beyonce", "Lemonade", true, false},
        {"accented artist folders share one key", "Beyoncé", "4", true, false},
        {"version note ignored", "BEYONCE", "Lemonade (Deluxe Edition)", true, false},
        {"live is another album", "Beyonce", "Lemonade (Live)", false, false},
        {"hidden album folder is indexed", "Beyonce", "Hidden Album", true, false},
        {"files are not album folders", "Beyonce", "Notes txt", false, false},
        {"hidden artist folder is not indexed", "Hidden Artist", "Secret", false, false},
        {"forbidden character in artist", "AC/DC", "Back in Black", true, true},
        {"band leader only through libraryFolder", "Miles Davis", "Relaxin'", false, false},
        {"artist cut at 40 only with apple filing", longArtist, "Suite", false, true},
        {"top-level file is no artist", "Loose Song mp3", "Loose Song", false, false},
        {"unknown artist", "Nobody", "Lemonade", false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(libraries::inLibrary(c.artist, c.title, main), c.inMain);
        EXPECT_EQ(libraries::inLibrary(c.artist, c.title, anna), c.inAnna);
    }

    // A rebuild replaces the library's map rather than adding to it.
    fs::remove_all(path("main/Beyoncé/Lemonade"));
    // The album is gone from disk but still in the index, which changes only at the next rebuild.
    EXPECT_TRUE(libraries::inLibrary("Beyonce", "Lemonade", main));
    libraries::indexLibrary();
    EXPECT_FALSE(libraries::inLibrary("Beyonce", "Lemonade", main));
    // The artist's other albums have to survive the rebuild, or an index left empty would pass as
    // well.
    EXPECT_TRUE(libraries::inLibrary("Beyonce", "4", main));

    // A fresh load starts with an empty index again.
    loadTwo();
    // The library is asked for again because `main` was taken from the list before this load
    // replaced it.
    EXPECT_FALSE(libraries::inLibrary("Beyonce", "4", libraries::mainLibrary()));
}

// An artist's albums are also looked for in folders that start with the artist's name as whole
// words. "Miles Davis Quintet" counts for "Miles Davis", but "Miles Davisson" does not. The answer
// is the full path with the spelling found on disk, not the one asked for.
TEST_F(LibrariesTest, LibraryFolderReadsTheDisk) {
    folder("main/Miles Davis Quintet/Relaxin' (Remastered)");
    folder("main/Miles Davis/Kind of Blue");
    folder("main/Miles Davisson/Milestones");
    file("main/Miles Davis Live.flac");
    folder("main/Beyoncé/Lemonade");
    folder("anna/AC_DC/Back In Black");
    folder("anna/AC_DC/A Title Running Past Forty Characters_ Y");
    loadTwo();
    const Library& main = libraries::mainLibrary();
    const Library& anna = *libraries::libNamed("anna");
    struct Case {
        const char* name;
        // Refers to an element of the loaded list, so the libraries must not be loaded again while
        // the table is in use.
        const Library& library;
        std::string artist;
        std::string title;
        std::string want;  // relative to root, "" for none
    };
    // In the first row the artist has a folder of their own without that album, so the search has
    // to go on to the band's folder. The cut title is exactly 40 characters long, with the
    // underscore standing for the colon and "Y" being all that is left of "Yes".
    const Case kCases[] = {
        {"band named after its leader", main, "Miles Davis", "Relaxin'", "main/Miles Davis Quintet/Relaxin' (Remastered)"},
        {"the artist's own folder", main, "miles davis", "Kind of Blue", "main/Miles Davis/Kind of Blue"},
        {"a longer first word is no band", main, "Miles Davis", "Milestones", ""},
        {"live is another album", main, "Miles Davis", "Relaxin' (Live)", ""},
        {"accent", main, "Beyonce", "Lemonade", "main/Beyoncé/Lemonade"},
        {"apple filing", anna, "AC/DC", "Back in Black", "anna/AC_DC/Back In Black"},
        {"apple filing cut at 40", anna, "AC/DC", "A Title Running Past Forty Characters: Yes Indeed",
         "anna/AC_DC/A Title Running Past Forty Characters_ Y"},
        {"not there", main, "Miles Davis", "Bitches Brew", ""},
        {"other library", anna, "Beyonce", "Lemonade", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // An empty want must stay empty, since `path("")` would give the scratch folder with a
        // slash.
        std::string want = c.want.empty() ? "" : path(c.want);
        EXPECT_EQ(libraries::libraryFolder(c.artist, c.title, c.library), want);
    }
    // No index is needed, and the band folder is not an answer of inLibrary.
    libraries::indexLibrary();
    EXPECT_FALSE(libraries::inLibrary("Miles Davis", "Relaxin'", main));
}

// Lookups may reuse a listing of the music folder, but must notice every artist folder added or
// removed since.
TEST_F(LibrariesTest, FolderLookupSeesArtistFoldersAsSoonAsTheyAreMade) {
    loadTwo();
    const Library& main = libraries::mainLibrary();
    folder("main/Old/Album");
    // A music folder last changed long ago: its listing is kept between lookups.
    const timespec past[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0}, {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
    // The time is set after the folder is made, because a new entry would move the music folder's
    // time back to now.
    ASSERT_EQ(::utimensat(AT_FDCWD, path("main").c_str(), past, 0), 0);
    EXPECT_EQ(libraries::libraryFolder("Old", "Album", main), path("main/Old/Album"));
    // The folders follow one another so quickly that two changes can get the same time from the
    // file system. A listing reused on an equal time alone could then miss the second one.
    for (const char* artist : {"New One", "New Two", "New Three"}) {
        SCOPED_TRACE(artist);
        folder(std::string("main/") + artist + "/Album");
        EXPECT_EQ(libraries::libraryFolder(artist, "Album", main), path(std::string("main/") + artist + "/Album"));
    }
    fs::remove_all(path("main/New Two"));
    // A removed folder has to vanish from the answers as promptly as a new one appears, while the
    // untouched one stays.
    EXPECT_EQ(libraries::libraryFolder("New Two", "Album", main), "");
    EXPECT_EQ(libraries::libraryFolder("Old", "Album", main), path("main/Old/Album"));
}

TEST_F(LibrariesTest, FolderListings) {
    file("f/b.flac");
    file("f/B.MP3");
    file("f/a.txt");
    file("f/.hidden.m4a");
    file("f/noext");
    file("f/x.tar.ogg");
    file("f/song.flac.part");
    folder("f/sub.wav");
    folder("d");
    // The three links differ in their target: a folder, a file, and a path that is never made.
    fs::create_directory_symlink(path("d"), path("f/link-to-dir"));
    fs::create_symlink(path("f/a.txt"), path("f/link-to-file"));
    fs::create_symlink(path("gone"), path("f/dangling"));

    // Names are sorted by their bytes, so the dot comes before capitals and capitals before small
    // letters. Hidden entries, folders and dangling links are all listed.
    EXPECT_EQ(libraries::names(path("f")),
              (std::vector<std::string>{".hidden.m4a", "B.MP3", "a.txt", "b.flac", "dangling", "link-to-dir",
                                        "link-to-file", "noext", "song.flac.part", "sub.wav", "x.tar.ogg"}));
    EXPECT_TRUE(libraries::names(path("missing")).empty());
    // A path that is no folder gives an empty list just as a missing one does, so callers cannot
    // tell the two apart.
    EXPECT_TRUE(libraries::names(path("f/a.txt")).empty());
    // Only the name decides: the folder "sub.wav" is listed, so a caller that needs real files has
    // to check the entries itself. "song.flac.part" is left out because its last extension is not
    // one of audio.
    EXPECT_EQ(libraries::audioNames(path("f")),
              (std::vector<std::string>{".hidden.m4a", "B.MP3", "b.flac", "sub.wav", "x.tar.ogg"}));

    struct Case {
        const char* rel;
        bool dir;
    };
    const Case kCases[] = {{"f", true},           {"f/sub.wav", true},     {"f/link-to-dir", true},
                           {"f/a.txt", false},    {"f/link-to-file", false}, {"f/dangling", false},
                           {"missing", false},    {"f/a.txt/x", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rel);
        // Links are followed, so a link to a folder counts as one and a dangling link does not. A
        // path that leads through a file, "f/a.txt/x", is simply no folder.
        EXPECT_EQ(files::isDir(path(c.rel)), c.dir);
    }
    for (const char* name : {"a.flac", "a.mp3", "a.m4a", "a.aac", "a.ogg", "a.opus", "a.wav", "a.aiff", "a.aif",
                             "a.ALAC"})
        EXPECT_TRUE(libraries::isAudio(name)) << name;
    // The word "flac" without a dot is a bare name, not an extension.
    for (const char* name : {"a.jpg", "flac", "a.flac.tmp", "a.mp4", ""}) EXPECT_FALSE(libraries::isAudio(name)) << name;
}

// Links are followed at both levels. The second link is made inside the target of the first, so
// the index reaches "Linked Album" only by following one link and then the other.
TEST_F(LibrariesTest, SymlinkedArtistAndAlbumFoldersAreIndexed) {
    folder("elsewhere/Artist/Album");
    folder("main");
    fs::create_directory_symlink(path("elsewhere/Artist"), path("main/Artist"));
    fs::create_directory_symlink(path("elsewhere/Artist/Album"), path("elsewhere/Artist/Linked Album"));
    loadTwo();
    libraries::indexLibrary();
    EXPECT_TRUE(libraries::inLibrary("Artist", "Album", libraries::mainLibrary()));
    EXPECT_TRUE(libraries::inLibrary("Artist", "Linked Album", libraries::mainLibrary()));
}

// Lookups may run while the index is being rebuilt. The folders do not change during the test, so
// any miss means that a reader saw an index without all its entries.
TEST_F(LibrariesTest, ReadersNeverSeeAHalfBuiltIndex) {
    for (int i = 0; i < 200; ++i) folder("main/Artist " + std::to_string(i) + "/Album");
    loadTwo();
    // The index must be complete before the readers start, or their first misses would be real
    // ones.
    libraries::indexLibrary();
    const Library& main = libraries::mainLibrary();
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // `t` is copied because the loop changes it while the thread starts. The rest is shared by
        // reference and outlives the threads, which are joined below.
        readers.emplace_back([&, t] {
            // The step of 7 has no common factor with 200, so each reader passes all 200 artists
            // before it repeats one. The different starts keep the readers on different entries.
            for (int i = t; !stop; i = (i + 7) % 200)
                if (!libraries::inLibrary("Artist " + std::to_string(i), "Album", main)) ++misses;
        });
    }
    for (int round = 0; round < 20; ++round) libraries::indexLibrary();
    // Set only after the last rebuild, so the readers keep asking through all 20. The count is
    // final once they are joined.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(misses, 0);
}

}  // namespace
}  // namespace groovance
