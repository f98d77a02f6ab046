/*
 * Turns the text of an option into a range-checked number, or throws InvalidArgumentError. Whole
 * numbers pass through the floating-point reader first, so both kinds share one range check.
 */
#include "cli_numbers.hpp"

#include "common/errors.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace tickwell::bench {

double read_number(std::string_view option, std::string_view text, double low, double high) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    // "5x" leaves ptr before end and is refused; "inf" and "nan" do parse, hence the finite test.
    if (error != std::errc() || ptr != end || !std::isfinite(value) || value < low ||
        value > high) {
        throw InvalidArgumentError(
            fmt::format("{} takes a number from {} to {}, not '{}'", option, low, high, text));
    }
    return value;
}

int read_integer(std::string_view option, std::string_view text, int low, int high) {
    const double value = read_number(option, text, low, high);
    // "1e3" passes as 1000, "2.5" does not.
    if (value != std::floor(value)) {
        throw InvalidArgumentError(fmt::format("{} takes a whole number, not '{}'", option, text));
    }
    return static_cast<int>(value);
}

}  // namespace tickwell::bench
