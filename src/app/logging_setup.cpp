/*
 * Sets up logging in one pass: the private log folder, the root level taken from the environment,
 * the file and standard error sinks, then the broker client's own level.
 */
#include "app/logging_setup.hpp"

#include "app/daily_file_sink.hpp"
#include "common/private_folder.hpp"

#include <cstdlib>
#include <cstring>

namespace tickwell::app {

namespace {

// The broker client logs under this name and names below it.
constexpr std::string_view BROKER_CLIENT_LOGGER = "tws";
constexpr std::size_t OLD_LOG_FILES_KEPT = 2;

}  // namespace

log::Level root_level_for(const char* tickwell_debug) {
    // Only the whole string "1" selects Debug; "true", "11" and an empty value give Info.
    return tickwell_debug != nullptr && std::strcmp(tickwell_debug, "1") == 0 ? log::Level::Debug
                                                                              : log::Level::Info;
}

void detail::_setup_logging(const std::filesystem::path& log_file,
                            std::shared_ptr<const Clock> clock) {
    // Comes first, so a folder that cannot be created leaves levels and sinks unchanged.
    create_private_folders(log_file.parent_path());
    log::set_root_level(root_level_for(std::getenv("TICKWELL_DEBUG")));
    auto file = std::make_shared<DailyFileSink>(log_file, OLD_LOG_FILES_KEPT, std::move(clock));
    log::set_root_sinks({std::move(file), log::standard_error_sink()});
    log::set_branch_level(BROKER_CLIENT_LOGGER, log::Level::Warning);
}

}  // namespace tickwell::app
