#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "server/music/holdings.h"
#include "server/music/libraries.h"

namespace groovance {
namespace {

namespace fs = std::filesystem;

// Two libraries: "main" filed by the import side, "anna" filed by the Music app.
class HoldingsTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "holdings_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::ofstream(root + "/libraries.json") << R"({"Libraries": {
            "main": {"name": "Main", "music": ")" << root << R"(/main"},
            "anna": {"name": "Anna", "music": ")" << root << R"(/anna", "filing": "apple"}},
            "users": {"owner": {"lib": "main", "all": true}, "anna": {"lib": "anna"}}})";
        ASSERT_TRUE(libraries::loadLibraries(root + "/libraries.json"));
    }
    void TearDown() override { fs::remove_all(root); }

    void files(const std::string& folder, const std::vector<std::string>& names) {
        fs::create_directories(root + "/" + folder);
        for (const auto& n : names) std::ofstream(root + "/" + folder + "/" + n) << "x";
    }

    std::string root;
};

TEST_F(HoldingsTest, EachFileServesAtMostOneTitleInFileOrder) {
    struct Case {
        const char* name;
        const char* lib;
        std::vector<std::string> files;
        std::vector<std::string> titles;
        std::vector<std::string> state;
    };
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
        fs::remove_all(root + "/" + c.lib);
        files(std::string(c.lib) + "/Marta Vell/Harbour Lights", c.files);
        auto held = holdings::albumTracks("Marta Vell", "Harbour Lights", c.titles, *libraries::libNamed(c.lib));
        ASSERT_TRUE(held);
        EXPECT_EQ(held->State, c.state);
        EXPECT_EQ(held->Dir, "Marta Vell/Harbour Lights");
        EXPECT_EQ(held->Have, std::count(c.state.begin(), c.state.end(), "have"));
        EXPECT_EQ(held->missing(), std::count(c.state.begin(), c.state.end(), "missing"));
    }
    EXPECT_FALSE(holdings::albumTracks("Marta Vell", "Nowhere", {"A"}, libraries::mainLibrary()));
}

}  // namespace
}  // namespace groovance
