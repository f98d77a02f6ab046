#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tickwell::bench {

// Walks the options after a bench program's name. An option that `take_flag` takes stands
// alone; every other one is followed by its value and goes to `take_value`. Each returns
// false for an option it does not know. Throws InvalidArgumentError for a missing value or an
// unknown option.
void read_options(
    const std::vector<std::string>& args,
    const std::function<bool(const std::string& option)>& take_flag,
    const std::function<bool(const std::string& option, const std::string& value)>& take_value);

}  // namespace tickwell::bench
