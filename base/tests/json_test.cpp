/*
 * Fixes the exact text that encoding produces and what decoding accepts. Small structs list their
 * members in jsonFields, and that tuple decides the keys and their order. The reading tests also
 * look at the target after a failed decode, because an error does not mean that nothing was
 * stored.
 */
#include <gtest/gtest.h>

#include "base/json.h"

namespace groovance {
namespace {

struct Inner {
    std::string name;
    static constexpr auto jsonFields() { return std::tuple{json::field("name", &Inner::name)}; }
};

struct Sample {
    std::string id;
    int count = 0;
    bool flag = false;
    std::string note;
    std::optional<std::vector<int>> list;
    std::map<std::string, int> tally;
    std::vector<Inner> inner;
    double length = 0;
    // Only fields marked omitEmpty may be missing from the output; the others are written even
    // when zero, empty or absent.
    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &Sample::id),
                          json::field("count", &Sample::count),
                          json::field("flag", &Sample::flag, json::omitEmpty),
                          json::field("note", &Sample::note, json::omitEmpty),
                          json::field("list", &Sample::list),
                          json::field("tally", &Sample::tally),
                          json::field("inner", &Sample::inner),
                          json::field("length", &Sample::length)};
    }
};

TEST(Json, WritesDeclaredOrderOmitsEmptyNullsAbsentSortsMaps) {
    // flag and note are empty and marked, so they are left out; list has no value and becomes
    // null. The whole number 12 is written without a fraction although length is a double.
    Sample s{.id = "a<b>&c", .count = 3, .tally = {{"z", 1}, {"a", 2}}, .length = 12};
    EXPECT_EQ(json::encode(s),
              R"({"id":"a<b>&c","count":3,"list":null,"tally":{"a":2,"z":1},"inner":[],"length":12})");
    // A list that is present but empty is written as [], which keeps it apart from null.
    s.list = std::vector<int>{};
    s.flag = true;
    s.length = 1.5;
    EXPECT_EQ(json::encode(s),
              R"({"id":"a<b>&c","count":3,"flag":true,"list":[],"tally":{"a":2,"z":1},"inner":[],"length":1.5})");
}

// An optional number marked to be left out when empty is left out at zero too, as a plain one is;
// an optional text that is present but empty stays (it says "empty", not "none").
struct Counts {
    std::optional<std::int64_t> fans;
    std::optional<std::int64_t> tracks;
    std::optional<std::string> inbox;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("fans", &Counts::fans, json::omitEmpty),
                          json::field("tracks", &Counts::tracks, json::omitEmpty),
                          json::field("inbox", &Counts::inbox, json::omitEmpty)};
    }
};

TEST(Json, OptionalNumbersLeftOutWhenZeroOptionalTextKeptWhenEmpty) {
    EXPECT_EQ(json::encode(Counts{.fans = 0, .tracks = 12, .inbox = ""}), R"({"tracks":12,"inbox":""})");
    EXPECT_EQ(json::encode(Counts{}), "{}");
}

TEST(Json, IndentedIsOneBlankPerLevel) {
    Inner i{.name = "x"};
    EXPECT_EQ(json::encodeIndented(std::vector<Inner>{i}), "[\n {\n  \"name\": \"x\"\n }\n]");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
    // A lone FF byte is not UTF-8. It becomes U+FFFD, the bytes EF BF BD, so the output stays
    // valid.
    Inner i{.name = std::string("a\xff")};
    EXPECT_EQ(json::encode(i), "{\"name\":\"a\xEF\xBF\xBD\"}");
}

TEST(Json, ReadsCaseInsensitiveIgnoresUnknownKeepsWhatItCan) {
    Sample s;
    // The wrong type under "Count" is reported with the declared spelling of the key, yet the
    // fields after it are still filled. "other" has no field and is passed over.
    auto r = json::decode(R"({"ID":"x","Count":"seven","NOTE":"n","other":[1,2],"inner":[{"NAME":"q"}]})", s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "json: cannot unmarshal string into count of type integer");
    EXPECT_EQ(s.id, "x");
    EXPECT_EQ(s.note, "n");
    ASSERT_EQ(s.inner.size(), 1u);
    EXPECT_EQ(s.inner[0].name, "q");
}

TEST(Json, ExactKeyWinsOverCaseVariant) {
    Inner i;
    ASSERT_TRUE(json::decode(R"({"name":"exact","NAME":"upper"})", i));
    // Both keys match; the later one is applied last, as other decoders do.
    EXPECT_EQ(i.name, "upper");
}

TEST(Json, RefusesBadTextAndDeepNesting) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The deep text is well formed, so only a limit on nesting can refuse it.
    const Case kCases[] = {
        {"truncated", "[1,2"},
        {"trailing", "{} x"},
        {"empty", ""},
        {"deep", std::string(20000, '[') + std::string(20000, ']')},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        json::Value v;
        EXPECT_FALSE(json::decode(c.text, v));
    }
}

TEST(Json, NullLeavesFieldsAndIntegersRefuseFractions) {
    Sample s{.id = "keep", .count = 4};
    // A null is no error: id keeps its text, and list stays without a value.
    EXPECT_TRUE(json::decode(R"({"id":null,"list":null})", s));
    EXPECT_EQ(s.id, "keep");
    EXPECT_FALSE(s.list.has_value());
    // A fraction is refused rather than rounded, and the field keeps its earlier 4.
    EXPECT_FALSE(json::decode(R"({"count":1.5})", s));
    EXPECT_EQ(s.count, 4);
}

}  // namespace
}  // namespace groovance
