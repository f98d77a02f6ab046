// Request targets against the add-in's static mount: whatever the path (percent-encoded
// "..", links, NUL, backslashes), nothing outside the mounted folder is served and a
// redirect never names another host.
#include "server/http/app.hpp"
#include "server/http/message.hpp"
#include "server/http/static_files.hpp"

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace tickwell::server::http;

constexpr std::string_view SECRET = "secret outside the mount";

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A folder with the mount (pages, a sub-folder with an index, a link to a file outside and
// a link to the parent) beside a secret file.
struct Mount {
    Mount() {
        char pattern[] = "/tmp/tickwell-fuzz-static-XXXXXX";
        root = fs::path(::mkdtemp(pattern));
        const fs::path site = root / "site";
        fs::create_directories(site / "docs");
        write_file(root / "secret.txt", SECRET);
        write_file(site / "index.html", "<p>index</p>");
        write_file(site / "404.html", "<p>missing</p>");
        write_file(site / "docs" / "index.html", "<p>docs</p>");
        write_file(site / "app.js", "let x = 1;");
        fs::create_symlink(root / "secret.txt", site / "leak.txt");
        fs::create_directory_symlink(root, site / "up");
        app.mount("/", "addin", StaticFiles(site));
        app.mount("/docs", "docs", StaticFiles(site / "docs"));
    }
    ~Mount() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path root;
    App app{"fuzz"};
};

bool is_local_location(std::string_view location) {
    return location.starts_with('/') && !location.starts_with("//") && !location.starts_with("/\\");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Mount mount;
    std::string target(reinterpret_cast<const char*>(data), size);
    if (!target.starts_with('/')) target.insert(0, 1, '/');
    const Response response =
        mount.app.handle(Request::make("GET", target, {{"Host", "127.0.0.1"}}));
    if (response.body.find(SECRET) != std::string::npos) std::abort();
    if (response.status == 307 && !is_local_location(response.header("Location").value_or("")))
        std::abort();
    if (response.status != 200 && response.status != 307 && response.status != 404) std::abort();
    return 0;
}
