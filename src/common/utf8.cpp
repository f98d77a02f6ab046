/*
 * Walks UTF-8 text by code point. decode_next does the validation, and the counting, first and
 * skip functions step with it, so they agree on malformed input: each bad sequence counts as one
 * code point. prefix_within instead looks only at the bytes around its limit.
 */
#include "common/utf8.hpp"

namespace tickwell::utf8 {

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) noexcept {
    return byte >= low && byte <= high;
}

}  // namespace

// pos must be below s.size() on entry.
char32_t decode_next(std::string_view s, std::size_t& pos) noexcept {
    const auto lead = static_cast<unsigned char>(s[pos]);
    ++pos;
    if (lead < 0x80) return lead;

    int length = 0;
    char32_t value = 0;
    // The allowed range of the second byte depends on the lead byte; this excludes overlong
    // forms, surrogates and values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return REPLACEMENT;
    }

    for (int i = 1; i < length; ++i) {
        if (pos >= s.size()) return REPLACEMENT;
        const auto byte = static_cast<unsigned char>(s[pos]);
        // The offending byte is not consumed, as it may start the next character: E2 82 41 gives
        // U+FFFD and then 'A'.
        if (!in_range(byte, low, high)) return REPLACEMENT;
        low = 0x80;
        high = 0xBF;
        // Each continuation byte adds six bits: for E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC.
        value = (value << 6) | (byte & 0x3Fu);
        ++pos;
    }
    return value;
}

std::size_t count_code_points(std::string_view s) noexcept {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < s.size(); ++count) decode_next(s, pos);
    return count;
}

std::string_view first_code_points(std::string_view s, std::size_t n) noexcept {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) decode_next(s, pos);
    return s.substr(0, pos);
}

std::string_view prefix_within(std::string_view s, std::size_t max_bytes) noexcept {
    if (s.size() <= max_bytes) return s;
    // s[end] is the first byte left out; while it is a continuation byte, the cut lies inside a
    // sequence. E2 82 AC with a limit of 2 steps back to 0 and gives an empty view.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string_view skip_code_points(std::string_view s, std::size_t n) noexcept {
    return s.substr(first_code_points(s, n).size());
}

}  // namespace tickwell::utf8
