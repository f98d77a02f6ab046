/*
 * Opens a file only if it is a regular one, and otherwise throws an error that names what is
 * there. open_regular_file checks the type on the open descriptor, so the answer is about the very
 * file that was opened, and uses lstat on the path only to explain a failed open. A wrong type
 * travels as the S_IFMT bits inside an error_code, which FileKindCategory turns into text.
 */
#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tickwell {

namespace {

class FileKindCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "file kind"; }
    std::string message(int type) const override {
        switch (static_cast<mode_t>(type)) {
            case S_IFLNK:
                return "it is a symbolic link, not a regular file";
            case S_IFIFO:
                return "it is a FIFO, not a regular file";
            case S_IFSOCK:
                return "it is a socket, not a regular file";
            case S_IFDIR:
                return "it is a folder, not a regular file";
            case S_IFCHR:
            case S_IFBLK:
                return "it is a device, not a regular file";
            default:
                return "it is not a regular file";
        }
    }
};

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what,
                       std::error_code cause) {
    throw std::filesystem::filesystem_error(what, path, cause);
}

std::error_code kind_error(mode_t mode) {
    return {static_cast<int>(mode & S_IFMT), file_kind_category()};
}

}  // namespace

const std::error_category& file_kind_category() noexcept {
    // Error categories are compared by address, so all codes must share this one instance.
    static const FileKindCategory category;
    return category;
}

int open_regular_file(const std::filesystem::path& path, int flags, const std::string& what,
                      mode_t mode) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // A link (ELOOP), a FIFO without a reader or a socket (ENXIO), a folder (EISDIR): say
        // what is there rather than the system's indirect word for it.
        const std::error_code cause(errno, std::generic_category());
        // For example, O_NOFOLLOW on a link fails with ELOOP; lstat, which does not follow links,
        // then reports S_IFLNK. If lstat fails or finds a regular file, the saved open error is
        // thrown.
        struct stat there {};
        if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode))
            fail(path, what, kind_error(there.st_mode));
        fail(path, what, cause);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        // Saved before close, which may overwrite errno.
        const std::error_code cause(errno, std::generic_category());
        ::close(fd);
        fail(path, what, cause);
    }
    if (!S_ISREG(opened.st_mode)) {
        ::close(fd);
        fail(path, what, kind_error(opened.st_mode));
    }
    return fd;
}

}  // namespace tickwell
