#pragma once

#include <string_view>

// Numbers given as command-line option values of the bench programs.
namespace tickwell::bench {

// The value of `option` as a finite number from `low` to `high`. Throws InvalidArgumentError
// that names the option and the range otherwise.
double read_number(std::string_view option, std::string_view text, double low, double high);

// The same for a whole number.
int read_integer(std::string_view option, std::string_view text, int low, int high);

}  // namespace tickwell::bench
