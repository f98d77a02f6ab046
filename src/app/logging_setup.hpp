#pragma once

#include "common/clock.hpp"
#include "common/log.hpp"

#include <filesystem>
#include <memory>

namespace tickwell::app {

// The root level that the value of TICKWELL_DEBUG asks for: DEBUG for exactly "1", INFO for
// anything else and for an absent variable (null).
log::Level root_level_for(const char* tickwell_debug);

namespace detail {

// Sends every logger's records, in one line format, to the log file `log_file` (its folder
// created 0700 with every missing parent; the file appended to, rotated at local midnight,
// two old files kept) and then to standard error, flushing both after every line. The root
// level follows TICKWELL_DEBUG; the broker client's loggers stay at WARNING. Throws when the
// folder cannot be created or the file cannot be opened. `clock` decides when the file rotates.
void _setup_logging(const std::filesystem::path& log_file,
                    std::shared_ptr<const Clock> clock = system_clock());

}  // namespace detail

}  // namespace tickwell::app
