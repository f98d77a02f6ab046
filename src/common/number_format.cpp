/*
 * Turns doubles into decimal text. append_repr_double writes the shortest digits that read back as
 * the same value, and for finite values adds a decimal point or an exponent, so the text never
 * looks like an integer. integral_double_digits instead writes every digit of a whole value.
 */
#include "common/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tickwell::numfmt {

void append_repr_double(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }

    // Below 2^53 every integer is a double, so an integral value's own digits are its
    // shortest round-trip text (and its decimal exponent is below 16: plain notation).
    constexpr double EXACT_INTEGER_LIMIT = 9007199254740992.0;
    char buf[64];
    // The size test comes first and keeps the cast to int64 in range. Negative zero is left out
    // because the cast would lose its sign; it ends up below as "-0.0".
    if (std::fabs(value) < EXACT_INTEGER_LIMIT && value == std::trunc(value) &&
        !(value == 0 && std::signbit(value))) {
        const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value)).ptr;
        out.append(buf, end);
        out += ".0";
        return;
    }

    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+17".
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));

    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    const std::string_view mantissa = sci.substr(0, e_pos);
    // to_chars always writes an exponent sign, and from_chars does not accept a plus, so the sign
    // is skipped here and read separately.
    const std::string_view exponent_text = sci.substr(e_pos + 2);  // after "e+" or "e-"
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (sci[e_pos + 1] == '-') exponent = -exponent;

    char digit_buf[32];
    std::size_t digit_count = 0;
    for (char c : mantissa) {
        if (c != '.') digit_buf[digit_count++] = c;
    }
    const std::string_view digits(digit_buf, digit_count);

    if (negative) out += '-';
    // 0.0001 has exponent -4 and stays plain, while 0.00001 becomes "1e-05" and 1e16 becomes
    // "1e+16".
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) out += '0';
        char exponent_buf[8];
        out.append(exponent_buf,
                   std::to_chars(exponent_buf, exponent_buf + sizeof exponent_buf, magnitude).ptr);
        return;
    }
    if (exponent >= 0) {
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        // Reached by negative zero and by whole numbers from 2^53 to below 1e16: 9.5e15 has the
        // digits "95" and 14 zeros are added. Otherwise the point falls inside the digits, as in
        // 1234.5.
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
        return;
    }
    out += "0.";
    // 0.0025 is 2.5e-03, so two zeros come before "25".
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
}

std::string repr_double(double value) {
    std::string out;
    append_repr_double(out, value);
    return out;
}

std::string integral_double_digits(double value) {
    // Also catches negative zero, which would otherwise print as "-0".
    if (value == 0) return "0";
    // Fixed notation with no fraction digits prints the exact value of an integral double.
    char buf[400];
    // The largest double has 309 digits, so with a sign it fits the buffer.
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
    return std::string(buf, result.ptr);
}

}  // namespace tickwell::numfmt
