#pragma once

#include "common/json.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Installs, compares and removes the add-in's manifest in Excel's sideload folder. The only
// state is what lies in the file system; every operation reads it afresh.
namespace tickwell::server::local_setup {

namespace detail {
// The XML namespace of the Office add-in manifest schema, version 1.1.
inline constexpr std::string_view OFFICE_NS =
    "http://schemas.microsoft.com/office/appforoffice/1.1";
}  // namespace detail

// A manifest that is not well-formed XML; the text is the XML reader's.
class ManifestParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ManifestMetadata {
    std::string id;
    std::optional<std::string> version;
};

struct BundledManifest {
    std::filesystem::path path;
    std::string bytes;
    std::string id;
    std::optional<std::string> version;
};

// How the installation copies the bundle's manifest to its temporary file and moves that
// file into place; tests replace them to inject failures.
struct ManifestFileOps {
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};
ManifestFileOps default_manifest_file_ops();

namespace detail {

// The trimmed Id and Version of a manifest. Throws InvalidArgumentError when the Id is
// missing or blank, ManifestParseError when the bytes are not well-formed XML.
ManifestMetadata _manifest_metadata(std::string_view manifest_bytes);

// The bundle's manifest.xml in `base`. Throws NotFoundError when it is missing and
// InvalidArgumentError when its Id could not serve as a file name.
BundledManifest _bundled_manifest(const std::filesystem::path& base);

std::filesystem::path _installed_manifest_path(const std::filesystem::path& base);

}  // namespace detail

// Installs or repairs the manifest (ExcelAddinInstallResult).
Json install_excel_addin(const std::filesystem::path& base,
                         const ManifestFileOps& ops = default_manifest_file_ops());

// Removes the installed manifest (ExcelAddinRemoveResult).
Json remove_excel_addin(const std::filesystem::path& base);

// How the installed manifest compares with the bundle's (ExcelAddinStatus). Never throws:
// a failure becomes the failure record.
Json excel_addin_status(const std::filesystem::path& base);

}  // namespace tickwell::server::local_setup
