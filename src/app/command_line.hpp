#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tickwell::app {

// Tickwell takes no arguments (its one setting is the environment's TICKWELL_DEBUG). A
// command line that has some ends the program before anything is started or created:
// --help or -h prints what Tickwell does on standard output, for exit status 0; any other
// argument is named in one line on standard error, for exit status 2. Returns that status,
// or nothing when there are no arguments and the program is to start.
std::optional<int> answer_arguments(const std::vector<std::string_view>& arguments);

}  // namespace tickwell::app
