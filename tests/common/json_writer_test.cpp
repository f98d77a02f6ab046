#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tickwell {
namespace {

struct ScalarCase {
    const char* name;
    Json value;
    const char* expected;
};

// A double stays recognisable as one: 2.0 keeps its fraction, while the integer 0 has none. The
// exponent form starts between 1e15 and 1e16 and between 1e-4 and 1e-5, with at least two exponent
// digits. JSON has no NaN or infinity, so these become null.
TEST(JsonWriter, ScalarsAreWrittenByteExact) {
    const double inf = std::numeric_limits<double>::infinity();
    const ScalarCase cases[] = {
        {"two", 2.0, "2.0"},
        {"1e15", 1e15, "1000000000000000.0"},
        {"1e16", 1e16, "1e+16"},
        {"1e-5", 1e-5, "1e-05"},
        {"1e-4", 1e-4, "0.0001"},
        {"sum", 0.1 + 0.2, "0.30000000000000004"},
        {"negative zero", -0.0, "-0.0"},
        {"long mantissa", 123456789012345678.0, "1.2345678901234568e+17"},
        {"small", -2.5e-7, "-2.5e-07"},
        {"big exponent", 1.5e300, "1.5e+300"},
        {"integer zero", 0, "0"},
        {"nan", std::nan(""), "null"},
        {"inf", inf, "null"},
        {"minus inf", -inf, "null"},
        {"int64 max", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {"true", true, "true"},
        {"null", nullptr, "null"},
        {"empty text", "", R"("")"},
        {"slash", "a/b", R"("a/b")"},
        {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
        {"other controls", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
        {"non-ascii", "caf\xc3\xa9 \xe2\x80\x94", R"("caf\u00e9 \u2014")"},
        {"above bmp", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        {"max code point", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
        {"stray continuation", "a\x80z", R"("a\ufffdz")"},
        {"truncated sequence", "\xe2\x82", R"("\ufffd")"},
        {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
        {"surrogate bytes", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"invalid lead", "\xff!", R"("\ufffd!")"},
    };
    for (const auto& c : cases) {
        // A scalar has neither separators nor indentation, so the styles must agree.
        for (auto style : {json::Style::Wire, json::Style::Compact, json::Style::IndentedSorted}) {
            EXPECT_EQ(json::write(c.value, style), c.expected) << c.name;
        }
    }
}

TEST(JsonWriter, StylesDifferInSeparatorsOrderAndIndent) {
    // Inserted as b, a, c, so that insertion order and sorted order differ.
    Json value = Json::object();
    value["b"] = Json::array({1, 2.5, Json::object()});
    value["a"] = Json::object({{"z", nullptr}, {"\xc3\xa9", "x"}, {"y", Json::array()}});
    value["c"] = "t";

    EXPECT_EQ(json::write(value, json::Style::Wire),
              R"({"b": [1, 2.5, {}], "a": {"z": null, "\u00e9": "x", "y": []}, "c": "t"})");
    EXPECT_EQ(json::write(value, json::Style::Compact),
              R"({"b":[1,2.5,{}],"a":{"z":null,"\u00e9":"x","y":[]},"c":"t"})");
    EXPECT_EQ(json::write(value, json::Style::IndentedSorted),
              "{\n"
              "  \"a\": {\n"
              "    \"y\": [],\n"
              "    \"z\": null,\n"
              "    \"\\u00e9\": \"x\"\n"
              "  },\n"
              "  \"b\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    {}\n"
              "  ],\n"
              "  \"c\": \"t\"\n"
              "}");
}

TEST(JsonWriter, ReplacingAValueKeepsItsPlace) {
    Json value = Json::object();
    value["first"] = 1;
    value["second"] = 2;
    value["first"] = "again";
    EXPECT_EQ(json::write(value, json::Style::Compact), R"({"first":"again","second":2})");
}

TEST(JsonWriter, DeepNestingNeedsNoRecursion) {
    constexpr int depth = 200000;
    Json value = Json::array();
    Json* inner = &value;
    for (int i = 0; i < depth; ++i) {
        inner->push_back(Json::array());
        inner = &inner->back();
    }
    const std::string out = json::write(value, json::Style::Compact);
    // Each of the depth + 1 arrays gives two brackets: 2 * 200001 = 400002 bytes.
    EXPECT_EQ(out.size(), static_cast<std::size_t>(2 * (depth + 1)));
    EXPECT_EQ(out.substr(0, 3), "[[[");
}

}  // namespace
}  // namespace tickwell
