// A test fixture of two libraries in a scratch folder, for the tests of what they hold.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/music/libraries.h"

namespace groovance::test {

// Two libraries: "main" filed by the import side, "anna" filed by the Music app.
class TwoLibraries : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "libraries_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::ofstream(root + "/libraries.json") << R"({"Libraries": {
            "main": {"name": "Main", "music": ")" << root << R"(/main"},
            "anna": {"name": "Anna", "music": ")" << root << R"(/anna", "filing": "apple"}},
            "users": {"owner": {"lib": "main", "all": true}, "anna": {"lib": "anna"}}})";
        ASSERT_TRUE(libraries::loadLibraries(root + "/libraries.json"));
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void files(const std::string& folder, const std::vector<std::string>& names) {
        std::filesystem::create_directories(root + "/" + folder);
        for (const auto& n : names) std::ofstream(root + "/" + folder + "/" + n) << "x";
    }

    std::string root;
};

}  // namespace groovance::test
