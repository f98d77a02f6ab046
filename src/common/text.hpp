#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tickwell::text {

// ASCII white space: space, \t \n \v \f \r and the separators \x1c..\x1f.
bool is_ascii_space(char c) noexcept;
bool is_ascii_digit(char c) noexcept;

std::string_view trim_ascii(std::string_view s) noexcept;
std::string to_upper_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);

// Splits at every separator and keeps every empty part: "a::b" gives "a", "", "b";
// "" gives one empty part.
std::vector<std::string_view> split_keep_empty(std::string_view s, char separator);

// The same, with each part trimmed of ASCII white space.
std::vector<std::string_view> split_trimmed(std::string_view s, char separator);

// Control characters escaped for a log line: \n and \r by name, the other bytes below 0x20
// and 0x7f as \xNN. Everything else, UTF-8 included, is kept.
std::string escape_controls(std::string_view s);

// A client's text as a log line shows it: unchanged up to log::limits::CLIENT_TEXT_CHARACTERS
// code points; longer, its first that many code points (never a part of a UTF-8 sequence), an
// ellipsis (U+2026) and its whole length in bytes, as in "AAAA…(15000 bytes)".
std::string clip_for_log(std::string_view s);

// The key form of a client text or an account name: Unicode white space trimmed from both
// ends and full Unicode upper-casing ("straße" becomes "STRASSE"). Pure ASCII takes a fast
// path. Invalid UTF-8 is read with U+FFFD in place of each bad sequence.
std::string unicode_key(std::string_view s);

}  // namespace tickwell::text
