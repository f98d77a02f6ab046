#pragma once

#include <cstddef>
#include <string_view>

namespace tickwell::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the code point at `pos` and advances `pos` past it. A malformed sequence yields
// U+FFFD and advances past its maximal well-formed prefix (at least one byte), the way
// decoders with replacement do it.
char32_t decode_next(std::string_view s, std::size_t& pos) noexcept;

std::size_t count_code_points(std::string_view s) noexcept;

// The leading bytes of `s` that hold its first `n` code points; never splits a sequence.
std::string_view first_code_points(std::string_view s, std::size_t n) noexcept;

// The longest start of `s` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence.
std::string_view prefix_within(std::string_view s, std::size_t max_bytes) noexcept;

// The bytes that follow the first `n` code points.
std::string_view skip_code_points(std::string_view s, std::size_t n) noexcept;

}  // namespace tickwell::utf8
