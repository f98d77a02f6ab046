/*
 * Turns the NUL-separated text of a broker message into typed values. split_fields() cuts a
 * payload into views, and the FieldReader methods consume such fields in order through _take(),
 * which advances a shared index. Callers must therefore read or skip fields in exactly the order
 * of the message. Empty fields have a meaning per type, and text that does not parse, or a read
 * past the end, throws DecodeError.
 */
#include "tws/field_reader.hpp"

#include "tws/ticker.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace tickwell::tws {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a \uXXXX escape at `pos`, or -1.
long escape_at(std::string_view s, std::size_t pos) {
    // The length test comes first, so the indexing below stays inside the text even when an escape
    // is cut short at the end.
    if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        const int digit = hex_value(s[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Writes one code point as one to four bytes: the lead byte holds the top bits and each following
// byte six more. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

[[noreturn]] void bad_field(std::string_view kind, std::string_view text) {
    throw DecodeError(fmt::format("field \"{}\" is not {}", text, kind));
}

// The texts by which the broker marks a quantity as unset.
bool is_unset_decimal(std::string_view text) {
    return text == "2147483647" || text == "9223372036854775807" ||
           text == "1.7976931348623157E308";
}

double parse_double(std::string_view text) {
    // Tested before the general parse, because the maximum check below would turn a parsed
    // positive infinity into NaN.
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    double value = 0.0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars does not accept a leading plus sign.
    if (first != last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) return NaN;  // beyond the unset maximum
    // The whole field must be consumed, so "12x" is an error and not 12.
    if (ec != std::errc() || ptr != last) bad_field("a number", text);
    // The largest double stands for "unset" and is reported as NaN.
    if (value >= std::numeric_limits<double>::max()) return NaN;
    return value;
}

}  // namespace

// Keeps empty fields but adds none after a final separator: "a", NUL, NUL, "b", NUL gives "a", ""
// and "b". The views point into the payload, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view payload) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < payload.size()) {
        std::size_t end = payload.find('\0', start);
        if (end == std::string_view::npos) end = payload.size();
        fields.push_back(payload.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

std::string decode_unicode_escapes(std::string_view text) {
    if (text.find("\\u") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const long unit = escape_at(text, i);
        if (unit < 0) {
            // Not a complete escape: the character is copied as it is and scanning resumes at the
            // next one.
            out.push_back(text[i++]);
            continue;
        }
        i += 6;
        if (is_high_surrogate(unit)) {
            const long low = escape_at(text, i);
            if (is_low_surrogate(low)) {
                i += 6;
                // A surrogate pair carries ten bits in each half: D83D and DE00 give 0x10000 +
                // 0xF400 + 0x200 = U+1F600.
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                     (static_cast<char32_t>(low) - 0xDC00));
            } else {
                // A high half without its partner becomes the replacement character. What follows
                // is not consumed, so the next pass decodes it normally.
                append_utf8(out, 0xFFFD);
            }
        } else if (is_low_surrogate(unit)) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, static_cast<char32_t>(unit));
        }
    }
    return out;
}

std::string_view FieldReader::_take() {
    if (_index >= _fields.size()) throw DecodeError("message ends too early");
    return _fields[_index++];
}

void FieldReader::skip(std::size_t count) {
    // Goes through _take() so that skipping past the end throws as reading does.
    for (std::size_t i = 0; i < count; ++i) _take();
}

int FieldReader::read_int() {
    const std::string_view text = _take();
    // An empty integer field reads as 0, so callers cannot tell it from a sent zero; the
    // floating-point readers return NaN instead.
    if (text.empty()) return 0;
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Also catches overflow: 2147483648 does not fit a 32-bit int and throws.
    if (ec != std::errc() || ptr != text.data() + text.size()) bad_field("an integer", text);
    return value;
}

double FieldReader::read_double() {
    const std::string_view text = _take();
    if (text.empty()) return NaN;
    return parse_double(text);
}

// Differs from read_double() in also treating the integer maxima as unset: "2147483647" gives NaN
// here but stays a number there.
double FieldReader::read_decimal() {
    const std::string_view text = _take();
    if (text.empty() || is_unset_decimal(text)) return NaN;
    return parse_double(text);
}

std::string FieldReader::read_string() { return decode_unicode_escapes(_take()); }

}  // namespace tickwell::tws
