#include <gtest/gtest.h>

#include "server/people/copies.h"

namespace groovance {
namespace {

TEST(Copies, HandOverNamesAreSafeOneFileNamesTheImportSideSees) {
    struct Case {
        std::string artist, title, want;
    };
    const std::string longTitle(200, 'x');
    const std::string wide(100, '\0');
    std::string kana;
    for (int i = 0; i < 110; ++i) kana += "\xE3\x81\x82";  // three bytes each
    const Case cases[] = {
        {"AC/DC", "Who: Made? \"Who\" <*|>", "AC_DC - Who_ Made_ _Who_ ____ (k1)"},
        {"Tab\tArtist", "A\\B", "Tab_Artist - A_B (k1)"},
        {"Artist", longTitle, "Artist - " + longTitle.substr(0, 111) + " (k1)"},
        // Cut to 255 bytes at a character boundary: 83 characters of three bytes, then the stamp.
        {kana, "", kana.substr(0, 249) + " (k1)"},
        {".38 Special", "Rockin' into the Night", "_38 Special - Rockin' into the Night (k1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.artist);
        const std::string got = copies::handOverName(c.artist, c.title, "k1");
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.size(), 255u);
    }
    // A whole copy id (base-36 milliseconds, six hexadecimal digits) fits as well, cut the same way.
    const std::string id = "mz3k1q0a9f3c2e";
    EXPECT_EQ(copies::handOverName(kana, "", id), kana.substr(0, 237) + " (" + id + ")");
}

TEST(Copies, DownloadTypesFollowTheExtension) {
    EXPECT_EQ(copies::audioType("flac"), "audio/flac");
    EXPECT_EQ(copies::audioType("opus"), "audio/ogg");
    EXPECT_EQ(copies::audioType("m4a"), "audio/mp4");
    EXPECT_EQ(copies::audioType("aiff"), "application/octet-stream");
}

}  // namespace
}  // namespace groovance
