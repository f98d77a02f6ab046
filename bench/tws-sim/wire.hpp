#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tickwell::sim {

namespace detail {

inline void append_field(std::string& out, std::string_view text) {
    out += text;
    out.push_back('\0');
}

template <std::integral T>
void append_field(std::string& out, T value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
    out.push_back('\0');
}

inline void append_field(std::string& out, double value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
    out.push_back('\0');
}

}  // namespace detail

// Appends one framed message (4-byte big-endian length, then each field and its NUL) to
// `out`, without building the fields as separate strings: the simulator's hot path.
template <class... Fields>
void append_frame(std::string& out, const Fields&... fields) {
    const std::size_t start = out.size();
    out.append(4, '\0');
    (detail::append_field(out, fields), ...);
    const auto length = static_cast<std::uint32_t>(out.size() - start - 4);
    for (int i = 0; i < 4; ++i) {
        out[start + static_cast<std::size_t>(i)] =
            static_cast<char>((length >> (24 - 8 * i)) & 0xff);
    }
}

}  // namespace tickwell::sim
