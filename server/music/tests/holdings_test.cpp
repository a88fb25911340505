/*
 * Checks how the songs of a wanted album are matched to the files in its folder. Each row of the
 * table fills an album folder in one of the fixture's two libraries, hands `albumTracks` the
 * titles in order, and compares the answer title by title. The library matters as well as the
 * names, because the two file their music differently.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "server/music/holdings.h"
#include "server/music/libraries.h"
#include "server/music/tests/two_libraries.h"

namespace groovance {
namespace {

namespace fs = std::filesystem;

using HoldingsTest = test::TwoLibraries;

TEST_F(HoldingsTest, EachFileServesAtMostOneTitleInFileOrder) {
    struct Case {
        const char* name;
        const char* lib;
        std::vector<std::string> files;
        std::vector<std::string> titles;
        std::vector<std::string> state;
    };
    // The 40 characters include the track number and the extension: 36 up to the last blank, then
    // 4 for ".m4a".
    const std::string cut40 = "01 A Very Long Song Title That Goes .m4a";  // cut by the Music app to 40
    const Case cases[] = {
        {"the first fitting title takes the file", "main", {"01 Intro.flac", "02 Song (Live).flac"},
         {"Intro", "Song", "Song (Live)"}, {"have", "have", "missing"}},
        {"disc prefixes", "main", {"1-03 Title.m4a", "2-01 Other.m4a", "cover.jpg"},
         {"Other", "Title", "Missing One"}, {"have", "have", "missing"}},
        {"version words must all be there", "main", {"01 Song.flac", "02 Song (Acoustic).flac"},
         {"Song (Acoustic)", "Song"}, {"have", "have"}},
        {"a title without Latin letters takes the first free file", "main", {"01 Alpha.mp3", "02 Beta.mp3"},
         {"Alpha", "東京"}, {"have", "have"}},
        {"a name cut by the Music app", "anna", {cut40}, {"A Very Long Song Title That Goes On and On"}, {"have"}},
        {"the same name is not cut elsewhere", "main", {cut40}, {"A Very Long Song Title That Goes On and On"},
         {"missing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share one album folder, so a file left by an earlier row could serve a title of
        // this one.
        fs::remove_all(root + "/" + c.lib);
        files(std::string(c.lib) + "/Marta Vell/Harbour Lights", c.files);
        auto held = holdings::albumTracks("Marta Vell", "Harbour Lights", c.titles, *libraries::libNamed(c.lib));
        ASSERT_TRUE(held);
        EXPECT_EQ(held->State, c.state);
        EXPECT_EQ(held->Dir, "Marta Vell/Harbour Lights");
        EXPECT_EQ(held->Have, std::count(c.state.begin(), c.state.end(), "have"));
        EXPECT_EQ(held->missing(), std::count(c.state.begin(), c.state.end(), "missing"));
    }
    // A folder that is not there gives no answer at all, not one with each title missing.
    EXPECT_FALSE(holdings::albumTracks("Marta Vell", "Nowhere", {"A"}, libraries::mainLibrary()));
}

}  // namespace
}  // namespace groovance
