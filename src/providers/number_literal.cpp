#include "providers/number_literal.hpp"

#include "common/text.hpp"

#include <cstdlib>
#include <string>

namespace tickwell::providers {

namespace {

// Moves `pos` past a run of digits in which single underscores may stand between two
// digits. False when no digit stands at `pos`.
bool skip_digit_run(std::string_view literal, std::size_t& pos) {
    if (pos >= literal.size() || !text::is_ascii_digit(literal[pos])) return false;
    ++pos;
    while (pos < literal.size()) {
        if (text::is_ascii_digit(literal[pos])) {
            ++pos;
        } else if (literal[pos] == '_' && pos + 1 < literal.size() &&
                   text::is_ascii_digit(literal[pos + 1])) {
            pos += 2;
        } else {
            break;
        }
    }
    return true;
}

bool is_sign(char c) noexcept { return c == '+' || c == '-'; }

// digits [. [digits]] | . digits, then an optional exponent; the whole literal must match.
bool is_decimal(std::string_view literal) {
    std::size_t pos = 0;
    const bool whole = skip_digit_run(literal, pos);
    if (pos < literal.size() && literal[pos] == '.') {
        ++pos;
        const bool fraction = skip_digit_run(literal, pos);
        if (!whole && !fraction) return false;
    } else if (!whole) {
        return false;
    }
    if (pos < literal.size() && (literal[pos] == 'e' || literal[pos] == 'E')) {
        ++pos;
        if (pos < literal.size() && is_sign(literal[pos])) ++pos;
        if (!skip_digit_run(literal, pos)) return false;
    }
    return pos == literal.size();
}

bool is_special_word(std::string_view literal) {
    if (literal.size() > 8) return false;
    const std::string lower = text::to_lower_ascii(literal);
    return lower == "inf" || lower == "infinity" || lower == "nan";
}

}  // namespace

std::optional<double> parse_number_literal(std::string_view literal) {
    const std::string_view unsigned_part =
        !literal.empty() && is_sign(literal.front()) ? literal.substr(1) : literal;
    if (!is_decimal(unsigned_part) && !is_special_word(unsigned_part)) return std::nullopt;

    std::string plain;
    plain.reserve(literal.size());
    for (const char c : literal) {
        if (c != '_') plain += c;
    }
    // The literal is validated, so strtod reads all of it; it rounds correctly, gives an
    // infinity on overflow and zero on underflow. The process keeps the "C" locale.
    return std::strtod(plain.c_str(), nullptr);
}

}  // namespace tickwell::providers
