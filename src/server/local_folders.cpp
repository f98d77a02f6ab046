/*
 * Works out per-user and bundle paths from the environment, the password database and the file
 * system. The fixed "~" paths go through the same expansion, and only the application-support call
 * creates anything.
 */
#include "server/local_setup.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tickwell::server::local_setup {

namespace fs = std::filesystem;

namespace {

std::string home_folder() {
    // An empty HOME counts as unset. With no password entry either, "~" itself is returned and
    // acts as a relative path.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "~";
}

}  // namespace

fs::path expand_user(std::string_view path) {
    if (path == "~") return home_folder();
    // The slash is dropped too, because joining an absolute path would discard the home folder.
    // "~name/x" stays as written.
    if (path.starts_with("~/")) return fs::path(home_folder()) / path.substr(2);
    return fs::path(path);
}

fs::path bundled_resource_dir(const fs::path& module_file) {
    const fs::path module_dir = module_file.parent_path();
    const fs::path candidate = module_dir.parent_path() / "Resources";
    std::error_code error;
    // A failed check counts as absent, without throwing.
    if (fs::exists(candidate / "manifest.xml", error)) return candidate;
    return module_dir;
}

fs::path app_support_dir() {
    const fs::path folder = expand_user(detail::APP_SUPPORT_PATH);
    fs::create_directories(folder.parent_path());
    // Only this last folder gets 0700; an existing one keeps its mode.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int error = errno;
        if (error != EEXIST || !fs::is_directory(folder)) {
            // Something other than a folder at this path is reported as ENOTDIR.
            throw fs::filesystem_error(
                "cannot create directory", folder,
                std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
        }
    }
    return folder;
}

fs::path log_path() { return expand_user(detail::LOG_FILE_PATH); }

fs::path excel_wef_dir() { return expand_user(detail::EXCEL_WEF_PATH); }

}  // namespace tickwell::server::local_setup
