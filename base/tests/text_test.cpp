/*
 * Checks the text rules: plain forms, titles, artist names, file and folder names, paths, URI
 * escaping, natural order and UTF-8 handling. Some tables stand in the tests; those for seven of
 * the rules come from a JSON file, which sharedCases reads anew for each test that uses it. Such a
 * test first asserts that the file was read and that its own list is not empty, since an absent
 * key would otherwise pass without a single case. The plain rule is also compared with
 * literalPlain, a slower second version, on short ASCII texts and random mixtures.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include <re2/re2.h>
#include <utf8proc.h>

#include "base/json.h"
#include "base/text.h"

namespace groovance {
namespace {

using Words = std::vector<std::string>;

// The cases these rules share with the matcher's copy of them (import/textrules.py): one file,
// read by both sides' tests, so that the two cannot drift apart.
constexpr const char* kSharedCases = GROOVANCE_SOURCE_DIR "/tests/data/text_rules.json";

// A case's text: a string, or a list of strings and byte values where it is not valid UTF-8.
struct CaseText {
    std::string bytes;
};
void toJSON(json::Value& v, const CaseText& t) { v = t.bytes; }
// Pieces of a list are joined in order: ["a", 255] becomes the bytes 61 FF, which a JSON string
// cannot carry because it holds Unicode text. A negative number, a fraction or 256 is an error,
// and the pieces before it are then already in t.
Result<> fromJSON(const json::Value& v, CaseText& t) {
    if (v.is_string()) {
        t.bytes = v.get<std::string>();
        return {};
    }
    if (!v.is_array()) return failure("a text is a string or a list");
    // Pieces are appended, so text from an earlier use has to go first.
    t.bytes.clear();
    for (const auto& piece : v) {
        if (piece.is_string()) t.bytes += piece.get<std::string>();
        else if (piece.is_number_unsigned() && piece.get<unsigned>() < 256) t.bytes += static_cast<char>(piece.get<unsigned>());
        else return failure("a piece of a text is a string or a byte value");
    }
    return {};
}

// One input with its expected result; Want is a string, or a list of words for rules that give
// several.
template <class Want>
struct TextCase {
    std::string name;
    CaseText in;
    Want want{};
    static constexpr auto jsonFields() {
        return std::tuple{json::field("name", &TextCase::name), json::field("in", &TextCase::in),
                          json::field("want", &TextCase::want)};
    }
    // Label for failure messages. Without a name the input stands in, printed by gtest so that
    // unprintable bytes can be read.
    std::string trace() const { return name.empty() ? testing::PrintToString(in.bytes) : name; }
};

struct PairCase {
    CaseText a, b;
    bool want = false;  // sameAlbum's; "matcher" is the matcher's own rule's
    static constexpr auto jsonFields() {
        return std::tuple{json::field("a", &PairCase::a), json::field("b", &PairCase::b), json::field("want", &PairCase::want)};
    }
};

struct OrderCase {
    CaseText a, b;
    // Compared with the result reduced to -1, 0 or 1. Where the file also gives a value, the exact
    // number is checked as well.
    int sign = 0;
    std::optional<int> value;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("a", &OrderCase::a), json::field("b", &OrderCase::b), json::field("sign", &OrderCase::sign),
                          json::field("value", &OrderCase::value)};
    }
};

// One list per rule, under the rule's name in the file. A key missing there leaves its list empty
// without an error, which is why the tests check for that.
struct SharedCases {
    std::vector<TextCase<std::string>> plain, coreTitle, lower, extOf;
    std::vector<TextCase<Words>> versionWords;
    std::vector<PairCase> sameAlbum;
    std::vector<OrderCase> naturalLess;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("plain", &SharedCases::plain), json::field("coreTitle", &SharedCases::coreTitle),
                          json::field("lower", &SharedCases::lower), json::field("extOf", &SharedCases::extOf),
                          json::field("versionWords", &SharedCases::versionWords),
                          json::field("sameAlbum", &SharedCases::sameAlbum), json::field("naturalLess", &SharedCases::naturalLess)};
    }
};

Result<SharedCases> sharedCases() {
    // Opened in binary mode so that the text reaches the decoder byte for byte.
    std::ifstream in(kSharedCases, std::ios::binary);
    if (!in) return failure(std::string("cannot open ") + kSharedCases);
    std::stringstream text;
    text << in.rdbuf();
    SharedCases cases;
    // A wrong type in the file fails the whole load, even though decode may have filled the other
    // lists.
    TRY(json::decode(text.str(), cases));
    return cases;
}

TEST(Plain, Cases) {
    auto shared = sharedCases();
    ASSERT_TRUE(shared) << shared.error().message;
    ASSERT_FALSE(shared->plain.empty());
    for (const auto& c : shared->plain) {
        SCOPED_TRACE(c.trace());
        EXPECT_EQ(text::plain(c.in.bytes), c.want);
    }
}

// plain written the long way, straight from its definition: whole-text NFKD, the patterns as
// they read. The real one takes shortcuts (ASCII inline, decomposition per character).
std::string literalPlain(std::string_view s) {
    // Bad bytes are replaced first, because utf8proc_map refuses text that is not valid UTF-8.
    std::string v = text::valid(s);
    utf8proc_uint8_t* mapped = nullptr;
    // Decomposition together with the compatibility option is NFKD. The result is allocated by
    // utf8proc and has to be freed here; a negative count is an error code, so it is held at 0
    // before it serves as a length.
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(v.data()), static_cast<utf8proc_ssize_t>(v.size()),
                          &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
    EXPECT_GE(n, 0);
    std::string d(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(std::max<long>(n, 0)));
    std::free(mapped);
    // Only U+0300 to U+036F vanish without a trace. Another mark, such as U+0483, is left to the
    // last pattern and becomes a blank.
    static const RE2 marks(R"([\x{0300}-\x{036f}])");
    static const RE2 amp("&");
    static const RE2 other("[^a-z0-9]+");
    // The order of the steps matters, as this pattern wipes out whatever the others have not dealt
    // with. An accent still present would split a word, "cafés" into "cafe s"; capitals not yet
    // lowered would be lost, and so would the "&" that has to become "and".
    RE2::GlobalReplace(&d, marks, "");
    d = text::lower(d);
    // The added blanks may double those already there; the next step shrinks each run to one, so
    // "A & B" ends as "a and b".
    RE2::GlobalReplace(&d, amp, " and ");
    RE2::GlobalReplace(&d, other, " ");
    auto first = d.find_first_not_of(' ');
    // A text with nothing left but blanks gives an empty result; without this check, substr would
    // get a position past the end and throw.
    if (first == std::string::npos) return "";
    return d.substr(first, d.find_last_not_of(' ') - first + 1);
}

TEST(Plain, ShortcutsAgreeWithTheDefinition) {
    // Every ASCII text of one and two bytes: the inline ASCII path against utf8proc's tables.
    for (int a = 0; a < 128; ++a) {
        for (int b = 0; b < 128; ++b) {
            // The string is built from a list of characters, so a zero byte counts as content and
            // does not end it.
            std::string s{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(text::plain(s), literalPlain(s)) << "bytes " << a << " " << b;
        }
    }
    // Random mixtures of ASCII, accents, compatibility forms, marks, other scripts and bad bytes.
    const std::vector<std::string> pieces = {
        "a", "Z", "7", " ", "&", "-", "'", "(", "é", "e\u0301", "ﬁ", "Ａ", "①", "²", "½", "ß", "Æ", "ø",
        "Ł", "İ", "\u212A", "\u212B", "ǅ", "Ⅻ", "한", "日", "Ж", "Ω", "\u00A0", "\u3000", "\u0483",
        "\u20DD", "\u0345", "\uFEFF", "\xFF", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
    // The seed is fixed, so a failure comes back when the same build runs again.
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 10);
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        // Pieces are joined without regard to character boundaries, so a truncated sequence can
        // stand before any other piece or at the end. A length of 0 tests the empty text.
        for (std::size_t k = length(rng); k > 0; --k) s += pieces[pick(rng)];
        ASSERT_EQ(text::plain(s), literalPlain(s)) << "input " << testing::PrintToString(s);
    }
}

TEST(CoreTitle, Cases) {
    auto shared = sharedCases();
    ASSERT_TRUE(shared) << shared.error().message;
    ASSERT_FALSE(shared->coreTitle.empty());
    for (const auto& c : shared->coreTitle) {
        SCOPED_TRACE(c.trace());
        EXPECT_EQ(text::coreTitle(c.in.bytes), c.want);
    }
}

TEST(VersionWords, Cases) {
    auto shared = sharedCases();
    ASSERT_TRUE(shared) << shared.error().message;
    ASSERT_FALSE(shared->versionWords.empty());
    for (const auto& c : shared->versionWords) {
        SCOPED_TRACE(c.trace());
        EXPECT_EQ(text::versionWords(c.in.bytes), c.want);
    }
}

TEST(SameAlbum, Cases) {
    auto shared = sharedCases();
    ASSERT_TRUE(shared) << shared.error().message;
    ASSERT_FALSE(shared->sameAlbum.empty());
    for (const auto& c : shared->sameAlbum) {
        SCOPED_TRACE(c.a.bytes + " | " + c.b.bytes);
        EXPECT_EQ(text::sameAlbum(c.a.bytes, c.b.bytes), c.want);
        // The answer must not depend on which album comes first.
        EXPECT_EQ(text::sameAlbum(c.b.bytes, c.a.bytes), c.want);
    }
}

TEST(ArtistNames, Cases) {
    struct Case {
        const char* in;
        Words want;
    };
    // Separators count in any case and only as whole words. Names come back in plain form, "Sigur
    // Rós" as "sigur ros", and repeated ones are kept. "A, B & C" and "Various Artists" yield no
    // name at all.
    const Case kCases[] = {
        {"Ann, Bob & Cid feat. Dee", {"ann", "bob", "cid", "dee"}},
        {"A, B & C", {}},
        {"Various Artists", {}},
        {"Run x Walk FT Jog With Hop", {"run", "walk", "jog", "hop"}},
        {"Ann featuring Bob", {"ann", "bob"}},
        {"Feathers", {"feathers"}},
        {"Ann ft. Bob feat Cid", {"ann", "bob", "cid"}},
        {"Soft Cell, Left Hand, Max", {"soft cell", "left hand", "max"}},  // \b: no split inside words
        {"Max, Max", {"max", "max"}},
        {"Ann\u00A0&\u00A0Bob", {"ann", "bob"}},
        {"Sigur Rós", {"sigur ros"}},
        {"", {}},
        {"\xFF, Ann", {"ann"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text::artistNames(c.in), c.want);
    }
}

TEST(ExtOf, Cases) {
    auto shared = sharedCases();
    ASSERT_TRUE(shared) << shared.error().message;
    ASSERT_FALSE(shared->extOf.empty());
    for (const auto& c : shared->extOf) {
        SCOPED_TRACE(c.trace());
        EXPECT_EQ(text::extOf(c.in.bytes), c.want);
    }
}

TEST(ReplaceFirst, OnlyTheFirstMatchAndLiterally) {
    // The pattern takes in the blanks before the bracket, so none is left behind when the credit
    // is removed.
    static const RE2 featured(R"((?i)[\s\v\p{Z}\x{feff}]*[(\[](feat|ft|with)\b.*?[)\]])");
    EXPECT_EQ(text::replaceFirst(featured, "Song (feat. A) (with B)", ""), "Song (with B)");
    EXPECT_EQ(text::replaceFirst(featured, "Song (Live)", ""), "Song (Live)");
    static const RE2 digits(R"((\d+))");
    // Both \1 and $1 are copied as ordinary text instead of standing for the matched digits.
    EXPECT_EQ(text::replaceFirst(digits, "a1b22", R"(<\1$1>)"), R"(a<\1$1>b22)");
    EXPECT_EQ(text::replaceFirst(digits, "", "x"), "");
}

TEST(FolderName, Cases) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // Each forbidden character becomes one "_", so eleven give eleven, while a run of leading dots
    // becomes a single "_". The limit of 120 counts characters: 120 times "é" is 240 bytes and is
    // kept whole.
    const Case kCases[] = {
        {"forbidden", "AC/DC: Live?", "AC_DC_ Live_"},
        {"leading dots", "...hidden", "_hidden"},
        {"inner dots kept", "a...b.", "a...b."},
        {"all forbidden", "\\/:*?\"<>|\t\x1f", "___________"},
        {"only dots", "..", "_"},
        {"cut at 120 characters", std::string(130, 'a'), std::string(120, 'a')},
        {"cut counts characters", [] { std::string s; for (int i = 0; i < 125; ++i) s += "é"; return s; }(),
         [] { std::string s; for (int i = 0; i < 120; ++i) s += "é"; return s; }()},
        {"invalid byte", "a\xFF", "a\uFFFD"},
        {"empty", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::folderName(c.in), c.want);
    }
}

TEST(FirstBytes, CutsAtACharacterBoundary) {
    struct Case {
        const char* name;
        std::string in;
        std::size_t n;
        std::string want;
    };
    // The limit is in bytes, and a character that does not fit completely is left out. At 3 bytes
    // each, 4 bytes hold one of these characters and 6 hold two; a limit of 2 holds none and gives
    // an empty text.
    const Case kCases[] = {
        {"short enough", "abc", 5, "abc"},
        {"exactly", "abc", 3, "abc"},
        {"ascii", "abcdef", 4, "abcd"},
        {"inside a three-byte character", "日本語", 4, "日"},
        {"after a three-byte character", "日本語", 6, "日本"},
        {"inside a four-byte character", "a\U0001F3B5b", 3, "a"},
        {"nothing", "日", 2, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::firstBytes(c.in, c.n), c.want);
    }
}

TEST(CleanAndUnder, Cases) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Works on the text alone, so the paths need not exist. ".." removes the name before it, stays
    // when a relative path has none left, and is dropped at the root: "/../x" gives "/x". When
    // nothing remains of a relative path the result is ".", and "..y" is a name like any other.
    const Case kClean[] = {
        {"", "."},           {"/", "/"},          {"//a//b/", "/a/b"}, {"a/./b/.", "a/b"},
        {"a/b/../c", "a/c"}, {"/../x", "/x"},     {"../../x", "../../x"}, {"a/../..", ".."},
        {"./", "."},         {"abc/..", "."},     {"/a/b/../../..", "/"}, {"x/..y/z", "x/..y/z"},
    };
    for (const auto& c : kClean) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text::clean(c.in), c.want);
    }
    struct UnderCase {
        const char* root;
        const char* path;
        const char* want;
    };
    // An absolute path takes the place of the root, a relative one is joined to it, and the result
    // is cleaned. ".." is resolved after joining, so the result can lie outside the root, as
    // "/srv/escape.flac" does. An empty path gives the root.
    const UnderCase kUnder[] = {
        {"/srv/music", "/Volumes/Music/x.flac", "/Volumes/Music/x.flac"},
        {"/srv/music", "A/B/x.flac", "/srv/music/A/B/x.flac"},
        {"/srv/music/", "./A//x.flac", "/srv/music/A/x.flac"},
        {"/srv/music", "../escape.flac", "/srv/escape.flac"},
        {"/srv/music", "//x.flac", "/x.flac"},
        {"", "A/x.flac", "A/x.flac"},
        {"/srv/music", "", "/srv/music"},
    };
    for (const auto& c : kUnder) {
        SCOPED_TRACE(std::string(c.root) + " + " + c.path);
        EXPECT_EQ(text::under(c.root, c.path), c.want);
    }
}

TEST(UriPart, Cases) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Escaping goes byte by byte in capital hex digits: "é" is the two bytes C3 A9 and gives two
    // escapes, and an invalid byte is escaped as it stands, not replaced. Letters, digits and
    // "-_.~" pass unchanged; the apostrophe does not.
    const Case kCases[] = {
        {"Guns N' Roses", "Guns%20N%27%20Roses"},
        {"a+b&c=d/e?f#g", "a%2Bb%26c%3Dd%2Fe%3Ff%23g"},
        {"-_.~AZaz09", "-_.~AZaz09"},
        {"é", "%C3%A9"},
        {"\xFF", "%FF"},
        {"", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text::uriPart(c.in), c.want);
    }
    // As a form value: blanks as "+", a "%20" typed by someone stays escaped.
    EXPECT_EQ(text::formPart("Guns N' Roses %20+"), "Guns+N%27+Roses+%2520%2B");
}

TEST(NaturalLess, Cases) {
    auto shared = sharedCases();
    ASSERT_TRUE(shared) << shared.error().message;
    ASSERT_FALSE(shared->naturalLess.empty());
    for (const auto& c : shared->naturalLess) {
        SCOPED_TRACE(c.a.bytes + " | " + c.b.bytes);
        // The result is a signed number, not a yes or no, whatever the name suggests.
        int got = text::naturalLess(c.a.bytes, c.b.bytes);
        // Reduces a number to its sign: 5 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
        EXPECT_EQ((got > 0) - (got < 0), c.sign);
        int back = text::naturalLess(c.b.bytes, c.a.bytes);
        // Swapping the two texts must turn the sign around, or sorting by this rule would have no
        // consistent order.
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
        // Lengths and lengths of digit runs are returned as differences.
        if (c.value) {
            EXPECT_EQ(got, *c.value);
        }
    }
}

TEST(Lower, Cases) {
    auto shared = sharedCases();
    ASSERT_TRUE(shared) << shared.error().message;
    ASSERT_FALSE(shared->lower.empty());
    for (const auto& c : shared->lower) {
        SCOPED_TRACE(c.trace());
        EXPECT_EQ(text::lower(c.in.bytes), c.want);
    }
}

TEST(Helpers, Cases) {
    // The bytes E2 82 begin a three-byte character that never ends; each of them becomes a U+FFFD
    // of its own. The literal is split because "b" would otherwise be read as another hex digit of
    // the escape.
    EXPECT_EQ(text::valid("a\xFF\xE2\x82" "b\u00E9"), "a\uFFFD\uFFFD\uFFFDb\u00E9");
    EXPECT_EQ(text::nfc("e\u0301"), "\u00E9");
    EXPECT_EQ(text::nfc("\xFF"), "\uFFFD");
    // Unicode blanks such as U+00A0, U+3000 and U+2009 are trimmed as well; the blank between the
    // words stays.
    EXPECT_EQ(text::trimSpace("\u00A0\u3000 a b\t\u2009"), "a b");
    EXPECT_EQ(text::trimSpace("\u00A0 "), "");
    EXPECT_EQ(text::firstChars("héllo", 2), "hé");
    // Asking for more characters than there are gives the whole text.
    EXPECT_EQ(text::firstChars("hé", 10), "hé");
    EXPECT_EQ(text::safeChars("a/b\x01é"), "a_b_é");
}


TEST(CharCount, CountsCodePointsAndBadBytes) {
    EXPECT_EQ(text::charCount(""), 0u);
    EXPECT_EQ(text::charCount("p\u00e4sswor"), 7u);  // eight bytes, seven characters
    // A bad byte counts as one character, in line with valid, which puts one U+FFFD in its place.
    EXPECT_EQ(text::charCount("\xff\x80" "a"), 3u);
    EXPECT_EQ(text::firstChars("\u00e4\u00e4\u00e4", 2), "\u00e4\u00e4");
}

}  // namespace
}  // namespace groovance
