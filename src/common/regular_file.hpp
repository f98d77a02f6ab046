#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tickwell {

// The category of the error for a file at a fixed path that is not a regular file. Its value
// is the file's type bits (S_IFLNK, S_IFIFO, ...); its message names that kind of file.
const std::error_category& file_kind_category() noexcept;

// Opens the file at `path`, which must be a regular file: a symbolic link at `path` is not
// followed, and a FIFO or a device is never waited for. `flags` and `mode` are open(2)'s;
// O_NOFOLLOW, O_NONBLOCK (no effect on a regular file) and O_CLOEXEC are added. Returns the
// descriptor. Throws std::filesystem::filesystem_error with `what`, the path and the real
// cause: the system's error (ENOENT when nothing is there and O_CREAT is not given), or an
// error of file_kind_category telling what lies there instead.
int open_regular_file(const std::filesystem::path& path, int flags, const std::string& what,
                      mode_t mode = 0600);

}  // namespace tickwell
