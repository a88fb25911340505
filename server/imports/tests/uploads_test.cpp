/*
 * Checks how names sent by a client are turned into names fit for storing: cleanName for a single
 * file name and folderParts for a path that is split into folder levels. Both tests compare exact
 * results from a table and then pass them through expectSafe, which holds the rules whatever the
 * input was. Lengths are limited in characters and in bytes, so the tables use letters of one, two
 * and three bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "server/imports/names.h"

namespace groovance {
namespace {

using uploads::names::cleanName;
using uploads::names::folderParts;

std::string times(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// What every stored name must be, whatever the client sent: one name inside its folder, fit for
// a Linux file system with ".part" appended, and valid UTF-8.
void expectSafe(const std::string& name, std::size_t maxBytes = 250) {
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_FALSE(name.starts_with('.'));
    // Linux allows 255 bytes for a name, and 250 plus the 5 of ".part" just reaches that.
    EXPECT_LE(name.size(), maxBytes);
    // Text that is already valid UTF-8 comes back unchanged, so any difference means a broken
    // sequence, such as a letter cut in half.
    EXPECT_EQ(text::valid(name), name);
}

// Cuts drop whole letters from the stem and keep the extension: 122 × 2 + 5 is 249 bytes, and one
// more "Ж" would make 251. In the last case the final 180 characters begin with the dot, so
// leading dots must be replaced after the cut.
TEST(CleanName, MakesEveryNameOneSafeFileName) {
    const std::string longCyrillic = times("Ж", 170) + ".flac";  // 175 characters, 345 bytes
    const std::string longCJK = times("音", 200) + ".mp3";        // 204 characters, 604 bytes
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    } cases[] = {
        {"plain", "01 Song.flac", "01 Song.flac"},
        {"slashes, colon, leading dots", "../a:b.mp3", "__a_b.mp3"},
        {"backslash", "a\\b.mp3", "a_b.mp3"},
        {"NUL", std::string("x\0y.mp3", 7), "x_y.mp3"},
        {"controls", "\x01\t\x1f.mp3", "___.mp3"},
        {"dot dot", "..", "_"},
        {"dot", ".", "_"},
        {"only a slash", "/", "_"},
        {"empty", "", ""},
        {"inner dots stay", "a..b.mp3", "a..b.mp3"},
        {"300 characters keep the last 180", times("a", 296) + ".mp3", times("a", 176) + ".mp3"},
        {"Cyrillic cut to fit 250 bytes", longCyrillic, times("Ж", 122) + ".flac"},
        {"CJK cut to fit 250 bytes", longCJK, times("音", 82) + ".mp3"},
        {"invalid UTF-8", "\xff\xfe.mp3", "\xEF\xBF\xBD\xEF\xBF\xBD.mp3"},
        {"Latin-1 byte", "caf\xe9.mp3", "caf\xEF\xBF\xBD.mp3"},
        {"a cut that bares a dot", times("a", 10) + "." + times("b", 175) + ".mp3", "_" + times("b", 175) + ".mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = cleanName(c.in);
        EXPECT_EQ(got, c.want);
        if (!got.empty()) expectSafe(got);
    }
}

// Control characters become "_" before blanks are trimmed, and dots are replaced after that, so "
// .. " ends as "_". Empty levels are dropped. A level holds at most 100 characters and 255 bytes:
// 85 × 3 is exactly 255.
TEST(FolderParts, KeepsFourCleanLevelsInsideTheStageFolder) {
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> want;
    } cases[] = {
        {"none", "", {}},
        {"two levels", "Artist/Album", {"Artist", "Album"}},
        {"climbing out", "../../etc", {"_", "_", "etc"}},
        {"dot", "./x", {"_", "x"}},
        {"empty parts", "/a//b/", {"a", "b"}},
        {"dots behind blanks", " .. /x", {"_", "x"}},
        {"controls kept as _ before the trim", "\tArt\n/ a ", {"_Art_", "a"}},
        {"blanks only", "   /  ", {}},
        {"backslash and colon", "a\\b:c", {"a_b_c"}},
        {"NUL", std::string("x\0y", 3), {"x_y"}},
        {"last four kept", "1/2/3/4/5/6", {"3", "4", "5", "6"}},
        {"100 characters", times("x", 120), {times("x", 100)}},
        {"Cyrillic fits", times("Ж", 120), {times("Ж", 100)}},
        {"CJK cut to 255 bytes", times("音", 100), {times("音", 85)}},
        {"invalid UTF-8", "\xff/ok", {"\xEF\xBF\xBD", "ok"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = folderParts(c.in);
        EXPECT_EQ(got, c.want);
        for (const auto& part : got) {
            // Needed on its own, because expectSafe lets an empty name pass.
            EXPECT_FALSE(part.empty());
            expectSafe(part, 255);
        }
    }
}

}  // namespace
}  // namespace groovance
