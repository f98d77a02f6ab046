#include "common/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tickwell {

void create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (part.empty() || part == prefix.root_path()) continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        const int error = errno;
        std::error_code ignored;
        if (error == EEXIST && std::filesystem::is_directory(prefix, ignored)) continue;
        // Something other than a folder in the way: say so rather than that it exists.
        throw std::filesystem::filesystem_error(
            "cannot create folder", prefix,
            std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
    }
}

}  // namespace tickwell
