/*
 * Pins down the byte format in both directions. Outgoing values become NUL-terminated fields, and
 * a frame puts a four-byte length before the payload; incoming bytes are cut back into payloads,
 * split into fields and read by type. Expected bytes are spelled out as literals with the s
 * suffix, which keeps embedded NULs that a plain C string would end at.
 */
#include "common/errors.hpp"
#include "tws/field_reader.hpp"
#include "tws/frame_reader.hpp"
#include "tws/message_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tickwell::tws {

// How many bytes a reader holds that no payload has taken yet.
struct FrameReaderTestAccess {
    // The struct stands outside the unnamed namespace so that a friend declaration in FrameReader
    // can name it.
    static std::size_t buffered(const FrameReader& reader) { return reader._end - reader._start; }
};

namespace {

using namespace std::string_literals;

TEST(MessageBuilder, EncodesEachKindOfField) {
    MessageBuilder m;
    m.add(71)
        .add(-1)
        .add(true)
        .add(false)
        .add(0.0)
        .add(150.5)
        .add(1e-7)
        .add(std::numeric_limits<double>::quiet_NaN())
        .add(std::numeric_limits<double>::max())
        .add(std::numeric_limits<double>::infinity())
        .add("AAPL")
        .add("");
    // An octal escape takes up to three digits, so \0001 is a NUL followed by the character 1;
    // writing \01 would give a single byte of value 1. NaN and the largest double both become
    // empty fields, while infinity is spelled out.
    EXPECT_EQ(m.payload(), "71\0-1\0001\0000\0000\000150.5\0001e-07\0\0\0Infinity\0AAPL\0\0"s);
}

TEST(MessageBuilder, FramesWithBigEndianLength) {
    // The payload has 3 + 2 + 3 = 8 bytes, hence \x08. The literal is broken after it because a
    // hex escape would otherwise swallow the digits 71.
    EXPECT_EQ(frame("71\0"s + "2\0"s + "1\0\0"s),
              "\0\0\0\x08"s
              "71\0"
              "2\0"
              "1\0\0"s);
    // The API prefix and its NUL are outside the count: only v100..178, 9 bytes, is measured.
    // Equal bounds shrink to a single version, v176, 4 bytes.
    EXPECT_EQ(handshake_bytes(100, 178), "API\0\0\0\0\x09v100..178"s);
    EXPECT_EQ(handshake_bytes(176, 176), "API\0\0\0\0\x04v176"s);
}

TEST(MessageBuilder, RefusesControlAndNonAsciiCharacters) {
    for (const std::string& bad : {"AA\0PL"s, "AAPL\n"s, "\x1f"s, "\x7f"s, "caf\xc3\xa9"s}) {
        MessageBuilder m;
        EXPECT_THROW(m.add(bad), InvalidArgumentError) << bad;
        // A refused field must leave no partial bytes, or the next field would be joined to them.
        // An embedded NUL matters most, as it would split one field into two.
        EXPECT_TRUE(m.payload().empty());
    }
    MessageBuilder ok;
    EXPECT_NO_THROW(ok.add("BRK B/A ~!@#$%^&*()"));
}

TEST(FrameReader, CutsFramesAcrossReadsAndKeepsTheRemainder) {
    const std::string stream = frame("1\0a\0"s) + frame("2\0"s) + frame("3\0bc\0"s);
    FrameReader reader;
    std::vector<std::string> got;
    // Feed the stream one byte at a time: every frame must come out whole, once.
    for (char c : stream) {
        // The frames are 8, 6 and 9 bytes long, so a payload comes out after bytes 8, 14 and 23,
        // and every other call to next() has to report that more is needed.
        reader.append(std::string_view(&c, 1));
        while (auto payload = reader.next()) got.emplace_back(*payload);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1\0a\0"s, "2\0"s, "3\0bc\0"s}));
    EXPECT_EQ(FrameReaderTestAccess::buffered(reader), 0u);
}

TEST(FrameReader, RejectsZeroAndOversizedLengths) {
    FrameReader zero;
    zero.append("\0\0\0\0"s);
    EXPECT_THROW(zero.next(), ProtocolError);
    FrameReader huge;
    // Big-endian, this is 16777216. The header alone is enough to throw, before any payload is
    // waited for.
    huge.append("\x01\0\0\0"s);
    EXPECT_THROW(huge.next(), ProtocolError);
}

TEST(FieldReader, SplitsFieldsAndReadsKinds) {
    const std::string payload = "1\0-5\0\0001.5e2\0\0Infinity\0001.7976931348623157E308\0x\0"s;
    const auto fields = split_fields(payload);
    // The final NUL ends the x field and does not open a ninth, empty one.
    ASSERT_EQ(fields.size(), 8u);
    FieldReader r(fields);
    EXPECT_EQ(r.read_int(), 1);
    EXPECT_EQ(r.read_int(), -5);
    EXPECT_EQ(r.read_int(), 0);  // empty int
    EXPECT_EQ(r.read_double(), 150.0);
    EXPECT_TRUE(std::isnan(r.read_double()));  // empty double
    EXPECT_TRUE(std::isinf(r.read_double()));
    EXPECT_TRUE(std::isnan(r.read_double()));  // the unset maximum
    EXPECT_THROW(r.read_int(), DecodeError);
    EXPECT_THROW(r.read_int(), DecodeError);  // past the end
}

TEST(FieldReader, ReadsUnsetDecimalsAsNaN) {
    const std::string payload =
        "\0002147483647\0009223372036854775807\0001.7976931348623157E308\0000.00012345\0"s;
    const auto fields = split_fields(payload);
    FieldReader r(fields);
    // The four unset forms are an empty field and the largest 32-bit integer, 64-bit integer and
    // double.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(r.read_decimal())) << i;
    EXPECT_DOUBLE_EQ(r.read_decimal(), 0.00012345);
}

TEST(FieldReader, DecodesUnicodeEscapes) {
    EXPECT_EQ(decode_unicode_escapes("Soci\\u00e9t\\u00E9 G\\u00e9n\\u00e9rale"),
              "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale");
    // The two halves of a surrogate pair join into one code point, U+1F600, written as four UTF-8
    // bytes rather than two separate characters.
    EXPECT_EQ(decode_unicode_escapes("\\ud83d\\ude00"), "\xf0\x9f\x98\x80");
    EXPECT_EQ(decode_unicode_escapes("\\ud83d x"), "\xef\xbf\xbd x");  // lone surrogate
    // Backslashes that do not start a full four-digit escape stay as typed, so paths survive.
    EXPECT_EQ(decode_unicode_escapes("C:\\path \\u12 \\uzzzz"), "C:\\path \\u12 \\uzzzz");
}

}  // namespace
}  // namespace tickwell::tws
