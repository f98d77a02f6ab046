/*
 * Checks the text and UTF-8 helpers against exact expected bytes. The ASCII helpers must leave
 * bytes above 0x7f alone, while the key, clipping and slicing helpers work on whole code points.
 * The tests share no state, so each can run alone.
 */
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace tickwell {
namespace {

using Parts = std::vector<std::string_view>;

TEST(Text, SplitKeepsEveryEmptyPart) {
    EXPECT_EQ(text::split_keep_empty("", ':'), Parts{""});
    // n separators give n + 1 parts: the three colons here give four. The extra parentheses keep
    // the macro from splitting its arguments at the commas within the braces.
    EXPECT_EQ(text::split_keep_empty("a::b:", ':'), (Parts{"a", "", "b", ""}));
    EXPECT_EQ(text::split_trimmed(" a : \tb\n:", ':'), (Parts{"a", "b", ""}));
}

TEST(Text, AsciiHelpersLeaveOtherBytesAlone) {
    EXPECT_EQ(text::trim_ascii("\x1f \t x y \r\n"), "x y");
    EXPECT_EQ(text::trim_ascii("\xc2\xa0x"), "\xc2\xa0x");
    EXPECT_EQ(text::to_upper_ascii("abc\xc3\xa9z"), "ABC\xc3\xa9Z");
    EXPECT_EQ(text::to_lower_ascii("ABC\xc3\x89Z"), "abc\xc3\x89z");
}

// Some literals are split because a hex escape takes in every hex digit after it: unsplit, "\x9f"
// followed by "e" would be read as one escape.
TEST(Text, UnicodeKeyTrimsAndUpperCasesFully) {
    struct Case {
        const char* input;
        const char* expected;
    } const cases[] = {
        {"  du123 ", "DU123"},
        {"stra\xc3\x9f"
         "e",
         "STRASSE"},  // full mapping: sharp s
        {"\xc2\xa0\xe2\x80\x83"
         "caf\xc3\xa9\xe3\x80\x80",
         "CAF\xc3\x89"},  // NBSP, em space, ideographic space
        {"\xef\xac\x81"
         "x",
         "FIX"},                       // ligature fi
        {"a\xffz", "A\xef\xbf\xbdZ"},  // invalid byte read as U+FFFD
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::unicode_key(c.input), c.expected) << c.input;
}

TEST(Text, EscapeControlsKeepsLinesWhole) {
    EXPECT_EQ(text::escape_controls("a\nb\rc\td\x7f"
                                    "\xc3\xa9"),
              "a\\nb\\rc\\x09d\\x7f\xc3\xa9");
}

// The limit counts code points, but the note gives the bytes of the whole input: 199 letters, a
// three-byte euro and "b" are 201 code points and 203 bytes.
TEST(Text, ClipForLogCutsLongTextsAtACodePoint) {
    const std::string a199(199, 'a');
    const std::string euro = "\xe2\x82\xac";
    const std::string emoji = "\xf0\x9f\x98\x80";
    const std::string ellipsis = "\xe2\x80\xa6";
    struct Case {
        std::string input;
        std::string expected;
    } const cases[] = {
        {"", ""},
        {a199 + euro, a199 + euro},  // 200 code points: kept whole
        {a199 + euro + "b", a199 + euro + ellipsis + "(203 bytes)"},
        {a199 + "a" + emoji, a199 + "a" + ellipsis + "(204 bytes)"},
        {std::string(15000, 'A'), std::string(200, 'A') + ellipsis + "(15000 bytes)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::clip_for_log(c.input), c.expected) << c.input.size();
}

TEST(Utf8, CountsAndSlicesByCodePoint) {
    const std::string pair =
        "\xe2\x82\xac"
        "AB"
        "\xf0\x9f\x98\x80"
        "CD";  // euro, A, B, emoji, C, D
    EXPECT_EQ(utf8::count_code_points(pair), 6u);
    EXPECT_EQ(utf8::first_code_points(pair, 3),
              "\xe2\x82\xac"
              "AB");
    EXPECT_EQ(utf8::skip_code_points(pair, 3),
              "\xf0\x9f\x98\x80"
              "CD");
    EXPECT_EQ(utf8::count_code_points("\xe2\x82"), 1u);  // a truncated sequence is one unit
    // Asking for more code points than there are gives the whole text.
    EXPECT_EQ(utf8::first_code_points("ab", 5), "ab");
}

}  // namespace
}  // namespace tickwell
