#pragma once

#include <optional>
#include <string_view>

namespace tickwell::providers {

// Reads the number literal of an option strike: an optional sign, then digits with an
// optional fraction or a fraction alone (150, 152.5, 5., .5), an optional exponent
// (1e2, 1.5E-3), single underscores between digits (1_000), or the words inf, infinity
// and nan in any case. A value beyond the range of a double reads as an infinity, one
// below it as zero. Anything else (empty text, hexadecimal, separators, white space) gives
// nullopt. Linear in the length of the text.
std::optional<double> parse_number_literal(std::string_view text);

}  // namespace tickwell::providers
