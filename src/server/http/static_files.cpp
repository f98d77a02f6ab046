/*
 * Answers GET and HEAD requests from one folder on disk. A request's path is resolved to a real
 * path, checked to lie inside the folder, and read whole into memory as the body of the response.
 * The folder is resolved and the file read again for each request, with no cache between them, so
 * a change on disk shows at the next one. Whatever cannot be found or read ends in the 404 answer.
 */
#include "server/http/static_files.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace tickwell::server::http {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    // For an empty file this inserts nothing and sets failbit on `content`, which is not tested,
    // so the file is served with an empty body.
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(content).str();
}

// Compares text alone, so both paths must be canonical already. The slash added to the root keeps
// siblings out: "/srv/www2/a" does not start with "/srv/www/".
bool is_inside(const fs::path& path, const fs::path& root) {
    const std::string& p = path.native();
    const std::string& r = root.native();
    if (p == r) return true;
    // A root of "/" keeps its single slash; "//" would match no canonical path.
    const std::string prefix = r.ends_with('/') ? r : r + '/';
    return p.starts_with(prefix);
}

// The request's raw path with a closing slash, as a same-host relative reference: leading
// slashes (and backslashes, which browsers read as slashes) collapse into one, so the
// location can never name another host.
std::string slash_redirect_location(const Request& request) {
    std::string_view path = request.raw_path;
    while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
    // A raw path of "//docs" with the query "a=1" becomes "/docs/?a=1".
    std::string location = "/" + std::string(path) + "/";
    if (!request.query.empty()) location += "?" + request.query;
    return location;
}

}  // namespace

StaticFiles::StaticFiles(fs::path folder) : _folder(std::move(folder)) {
    // With an error code, a folder that cannot be examined ends in NotFoundError as well, not in a
    // filesystem_error.
    std::error_code error;
    if (!fs::is_directory(_folder, error)) {
        throw NotFoundError("Directory '" + _folder.string() + "' does not exist");
    }
}

// Leading slashes go first, because joining an absolute path to the root with `/` would discard
// the root.
std::optional<fs::path> StaticFiles::_lookup(std::string_view relative_path) const {
    if (relative_path.find('\0') != std::string_view::npos) return std::nullopt;
    while (!relative_path.empty() && relative_path.front() == '/') relative_path.remove_prefix(1);
    std::error_code error;
    const fs::path root = fs::canonical(_folder, error);
    if (error) return std::nullopt;
    // canonical() fails for a path that does not exist, and resolves ".." and links before the
    // containment test looks at the result.
    const fs::path real = fs::canonical(root / fs::path(relative_path), error);
    if (error || !is_inside(real, root)) return std::nullopt;
    return real;
}

Response StaticFiles::serve(const Request& request, std::string_view relative_path) const {
    if (request.method != "GET" && request.method != "HEAD") {
        Response refused = Response::text(405, "Method Not Allowed");
        refused.set_header("Allow", "GET, HEAD");
        return refused;
    }
    // Gives nothing, rather than an error, for a file that is not regular or cannot be read, so
    // that the caller falls through to the 404 answer.
    auto file_response = [](const fs::path& file, unsigned status) -> std::optional<Response> {
        std::error_code error;
        if (!fs::is_regular_file(file, error)) return std::nullopt;
        auto content = read_file(file);
        if (!content) return std::nullopt;
        return Response(status, std::string(content_type_for(file)), std::move(*content));
    };

    if (const auto found = _lookup(relative_path)) {
        std::error_code error;
        if (fs::is_directory(*found, error)) {
            // The index goes through the lookup again, since it may itself be a link that leads
            // out of the folder.
            const auto index = _lookup(std::string(relative_path) + "/index.html");
            if (index && fs::is_regular_file(*index, error)) {
                // Browsers resolve relative links against the last slash: from "/docs", "a.css"
                // would be sought at "/a.css" instead of "/docs/a.css".
                if (!request.path.ends_with('/')) {
                    Response redirect(307, "text/plain; charset=utf-8", "");
                    redirect.set_header("Location", slash_redirect_location(request));
                    return redirect;
                }
                if (auto response = file_response(*index, 200)) return std::move(*response);
            }
        } else if (auto response = file_response(*found, 200)) {
            return std::move(*response);
        }
    }
    if (const auto page = _lookup("404.html")) {
        if (auto response = file_response(*page, 404)) return std::move(*response);
    }
    return Response::text(404, "Not Found");
}

std::string_view content_type_for(const fs::path& file) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".xml", "application/xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
    };
    // Only the last extension counts, in any case: "A.PNG" is image/png, while "x.tar.gz" is
    // looked up as ".gz" and gets the fallback.
    const std::string extension = text::to_lower_ascii(file.extension().string());
    for (const auto& [suffix, type] : types) {
        if (extension == suffix) return type;
    }
    return "application/octet-stream";
}

}  // namespace tickwell::server::http
