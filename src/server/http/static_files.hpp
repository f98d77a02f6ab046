#pragma once

#include "server/http/message.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tickwell::server::http {

// A folder served in page mode: files by path with a content type by extension, a folder's
// index.html (a path without its closing slash is first redirected, 307, to the path with
// it), 404 with the folder's 404.html when there is one, GET and HEAD only (405 otherwise).
// Nothing outside the folder is ever served, whether reached through ".." or a link.
class StaticFiles {
public:
    // Throws NotFoundError("Directory '<folder>' does not exist") unless `folder` is one.
    explicit StaticFiles(std::filesystem::path folder);

    // `relative_path` is the decoded request path below the mount point.
    Response serve(const Request& request, std::string_view relative_path) const;

    const std::filesystem::path& folder() const noexcept { return _folder; }

private:
    // The real path of a regular file or folder inside the folder, or nothing.
    std::optional<std::filesystem::path> _lookup(std::string_view relative_path) const;

    std::filesystem::path _folder;
};

// The Content-Type for a file, chosen by its extension.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace tickwell::server::http
