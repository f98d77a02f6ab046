/*
 * Splits a flat argument list into flags and option-value pairs and leaves their meaning to the
 * two callbacks.
 */
#include "cli_options.hpp"

#include "common/errors.hpp"

#include <fmt/format.h>

namespace tickwell::bench {

void read_options(
    const std::vector<std::string>& args,
    const std::function<bool(const std::string& option)>& take_flag,
    const std::function<bool(const std::string& option, const std::string& value)>& take_value) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        // An empty take_flag means the program has no flags.
        if (take_flag && take_flag(option)) continue;
        // An unknown option at the very end also lands here, so the message names both causes.
        if (i + 1 >= args.size()) {
            throw InvalidArgumentError(
                fmt::format("unknown option or missing value: '{}'", option));
        }
        const std::string& value = args[++i];
        if (!take_value(option, value))
            throw InvalidArgumentError(fmt::format("unknown option '{}'", option));
    }
}

}  // namespace tickwell::bench
