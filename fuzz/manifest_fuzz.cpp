// The add-in manifest as the bundle may hold it: any bytes are read as XML (no entities, no
// network), and an accepted one has an Id that names a file inside the sideload folder.
#include "common/errors.hpp"
#include "server/addin_manifest.hpp"
#include "server/local_setup.hpp"

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace {

namespace fs = std::filesystem;
namespace setup = tickwell::server::local_setup;

// A bundle folder for manifest.xml, and HOME pointed at a folder of its own.
struct Bundle {
    Bundle() {
        char pattern[] = "/tmp/tickwell-fuzz-manifest-XXXXXX";
        root = fs::path(::mkdtemp(pattern));
        fs::create_directories(root / "home");
        ::setenv("HOME", (root / "home").c_str(), 1);
    }
    ~Bundle() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Bundle bundle;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::ofstream(bundle.root / "manifest.xml", std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    try {
        const auto manifest = setup::detail::_bundled_manifest(bundle.root);
        if (manifest.id.empty() || manifest.bytes != bytes) std::abort();
        const fs::path installed = setup::detail::_installed_manifest_path(bundle.root);
        if (installed.parent_path() != setup::excel_wef_dir()) std::abort();
    } catch (const setup::ManifestParseError&) {
        // not well-formed XML
    } catch (const tickwell::InvalidArgumentError&) {
        // no Id, or one that could not be a file name
    }
    return 0;
}
