#pragma once

#include "common/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>

// Where the program's files lie, and whether the local server answers. Every call works
// its answer out afresh; `~` stands for $HOME, read at every call.
namespace tickwell::server::local_setup {

namespace detail {
// Excel's sideload folder for add-in manifests, inside its sandbox container.
inline constexpr std::string_view EXCEL_WEF_PATH =
    "~/Library/Containers/com.microsoft.Excel/Data/Documents/wef";
inline constexpr std::string_view APP_SUPPORT_PATH = "~/Library/Application Support/Tickwell";
inline constexpr std::string_view LOG_FILE_PATH = "~/Library/Logs/Tickwell/Tickwell.log";

inline constexpr std::string_view PROBE_HOST = "localhost";
inline constexpr std::string_view PROBE_PATH = "/health";
inline constexpr double PROBE_TIMEOUT_SECONDS = 1.0;
}  // namespace detail

// `path` with a leading "~" replaced by the user's home folder.
std::filesystem::path expand_user(std::string_view path);

// The bundle's resource folder: the sibling folder "Resources" of the folder that holds
// `module_file` when it contains manifest.xml, otherwise the folder of `module_file`
// itself. The path is taken as written: neither made absolute nor resolved.
std::filesystem::path bundled_resource_dir(const std::filesystem::path& module_file);

// The per-user application-support folder, created (mode 0700) when missing. Throws
// std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path app_support_dir();

// The log file's path; creates nothing.
std::filesystem::path log_path();

// Excel's sideload folder; creates nothing.
std::filesystem::path excel_wef_dir();

// One GET of `path` on `host`:`port`, with `timeout_seconds` as the limit for connecting
// and for each wait for data. Returns {"reachable", "url", "error"}: reachable is true
// exactly for a status of 200; error is null when any response arrived, else the
// failure's text (a status of 400 or above counts as a failure). Never throws, never logs.
Json probe_http(std::string_view host, unsigned short port, std::string_view path,
                double timeout_seconds, std::string_view scheme = "http");

// probe_http of the local server's /health route on localhost:5005.
Json probe_local_server(double timeout_seconds = detail::PROBE_TIMEOUT_SECONDS,
                        std::string_view scheme = "http");

}  // namespace tickwell::server::local_setup
