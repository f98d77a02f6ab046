#pragma once

#include <filesystem>

namespace tickwell {

// Creates `folder` and every missing parent folder with mode 0700, so that only the user can
// read what is put there. Folders that exist already are left as they are. Throws
// std::filesystem::filesystem_error when a folder cannot be created.
void create_private_folders(const std::filesystem::path& folder);

}  // namespace tickwell
