/*
 * Trims, splits, changes the case of and prepares text for logs, without using the C locale. The
 * trimming and splitting functions return views into the caller's text, which must outlive them;
 * the case and log functions build new strings. Bytes of 0x80 and above pass through the case and
 * escape functions unchanged, so UTF-8 survives.
 */
#include "common/text.hpp"

#include "common/log_limits.hpp"
#include "common/utf8.hpp"

namespace tickwell::text {

bool is_ascii_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string_view trim_ascii(std::string_view s) noexcept {
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && is_ascii_space(s[begin])) ++begin;
    while (end > begin && is_ascii_space(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::vector<std::string_view> split_keep_empty(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t next = s.find(separator, start);
        if (next == std::string_view::npos) {
            // A separator at the very end leaves start equal to the size, which substr accepts:
            // "a:" gives "a" and then an empty part.
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, next - start));
        start = next + 1;
    }
}

std::vector<std::string_view> split_trimmed(std::string_view s, char separator) {
    auto parts = split_keep_empty(s, separator);
    for (auto& part : parts) part = trim_ascii(part);
    return parts;
}

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    static constexpr char HEX[] = "0123456789abcdef";
    for (char c : s) {
        // Where char is signed, UTF-8 bytes are negative and would pass for control characters
        // below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            // High half first, always two digits: byte 0x1b gives 1 and then b.
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

std::string clip_for_log(std::string_view s) {
    const std::string_view head = utf8::first_code_points(s, log::limits::CLIENT_TEXT_CHARACTERS);
    // Equal byte sizes mean that nothing was cut off.
    if (head.size() == s.size()) return std::string(s);
    return std::string(head) + "\xe2\x80\xa6(" + std::to_string(s.size()) + " bytes)";  // U+2026
}

}  // namespace tickwell::text
