/*
 * Installs, removes and reports the Office add-in manifest in the folder that Excel sideloads
 * from. Each of these operations first reads the bundled manifest, because its checked Id gives
 * the installed file its name. Installing compares whole contents, replaces a differing file
 * through a temporary copy and a rename, and then reads the result back. Install and remove let
 * exceptions reach the caller, while the status query turns standard exceptions into a result with
 * an error text.
 */
#include "server/addin_manifest.hpp"

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "common/text.hpp"
#include "server/local_setup.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace tickwell::server::local_setup {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get("local_setup"); }

constexpr std::string_view MANIFEST_FILE = "manifest.xml";
constexpr std::string_view INSTALLED_SUFFIX = ".manifest.xml";
constexpr std::string_view NO_ID = "manifest.xml does not contain an Office add-in Id";

[[noreturn]] void throw_errno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Looks at the entry itself and not at what a link points to, so a dangling link still counts as
// present and can be removed.
bool exists_at(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The whole content of the open file `fd`, which is closed afterwards.
std::string read_all(int fd, const fs::path& path) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived; it is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // close() may overwrite errno, which throw_errno reads, so the error of the read is
            // kept across it.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            throw_errno("cannot read file", path);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

// The whole content of the bundle's file at `path`, or nothing when nothing is there.
std::optional<std::string> read_bundle_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    if (fd < 0) throw_errno("cannot open file", path);
    return read_all(fd, path);
}

// The whole content of the installed manifest, or nothing when nothing is there. The path is
// fixed, so it is read only as a regular file: never through a link, never from a FIFO.
std::optional<std::string> read_installed(const fs::path& path) {
    int fd = -1;
    try {
        fd = open_regular_file(path, O_RDONLY, "cannot open file");
    } catch (const fs::filesystem_error& error) {
        // Only absence becomes an empty result. Other failures, including a file of the wrong
        // kind, go to the caller, which decides what they mean.
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
    return read_all(fd, path);
}

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ParserFree {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// The element's own text, as far as the first child element.
std::optional<std::string> leading_text(const xmlNode* element) {
    // Text split by a comment is joined: "ab", a comment and "cd" give "abcd". An element without
    // text before its first child element gives nullopt.
    std::optional<std::string> text;
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) break;
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
            child->content != nullptr) {
            if (!text) text.emplace();
            *text += reinterpret_cast<const char*>(child->content);
        }
    }
    return text;
}

// Returns the first direct child with this local name in the Office namespace. Comparing the
// namespace address rather than the prefix lets a manifest choose its own prefix; deeper elements
// of the same name are not considered.
const xmlNode* office_child(const xmlNode* root, std::string_view name) {
    for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || child->ns == nullptr || child->ns->href == nullptr) {
            continue;
        }
        if (reinterpret_cast<const char*>(child->name) == name &&
            reinterpret_cast<const char*>(child->ns->href) == detail::OFFICE_NS) {
            return child;
        }
    }
    return nullptr;
}

// An Id becomes a file name in the sideload folder: nothing in it may lead out of it.
void check_id_is_file_name(const std::string& id) {
    // Any ".." is refused, even inside a longer name, so "a..b" fails too. The empty Id was
    // already refused by _manifest_metadata.
    bool bad = id == "." || id.find("..") != std::string::npos;
    for (char c : id) {
        // Where char is signed, bytes of non-ASCII UTF-8 text are negative and would pass for
        // control characters below 0x20 without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) bad = true;
    }
    if (bad)
        throw InvalidArgumentError("manifest.xml has an invalid Office add-in Id '" + id + "'");
}

// Copies content, permission bits and times into a new file; never follows a link at `to`.
void copy_with_metadata(const fs::path& from, const fs::path& to) {
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) throw_errno("cannot open file", from);
    struct stat info {};
    if (::fstat(source, &info) != 0) {
        ::close(source);
        throw_errno("cannot read file", from);
    }
    // O_EXCL makes an existing entry at `to` an error instead of overwriting it. The file stays
    // private to its owner until the source's permission bits are set below.
    const int target =
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (target < 0) {
        ::close(source);
        throw_errno("cannot create file", to);
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got == 0) break;
        // A short write is not continued; it fails the whole copy. Such a write need not set
        // errno, hence the EIO when errno is zero.
        if (got < 0 || ::write(target, buffer, static_cast<std::size_t>(got)) != got) {
            const int saved = errno;
            ::close(source);
            ::close(target);
            errno = saved != 0 ? saved : EIO;
            throw_errno("cannot copy file", to);
        }
    }
    // These times were taken before the copy loop, since reading can move the source's access
    // time. They are applied after the last write, which would otherwise change the modification
    // time again.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    int failed_errno = 0;
    // fchmod sets the bits exactly, unaffected by the umask, and the mask 07777 drops the
    // file-type bits that st_mode also carries.
    if (::fchmod(target, info.st_mode & 07777) != 0 || ::futimens(target, times) != 0) {
        failed_errno = errno;
    }
    ::close(source);
    // A delayed write error may surface only at close, so its result counts too, but it does not
    // replace an earlier metadata error.
    if (::close(target) != 0 && failed_errno == 0) failed_errno = errno;
    if (failed_errno != 0) {
        errno = failed_errno;
        throw_errno("cannot copy file metadata", to);
    }
}

}  // namespace

// The two steps are handed over as functions so that a caller of install_excel_addin can supply
// others.
ManifestFileOps default_manifest_file_ops() {
    return {copy_with_metadata,
            [](const fs::path& from, const fs::path& to) { fs::rename(from, to); }};
}

ManifestMetadata detail::_manifest_metadata(std::string_view manifest_bytes) {
    std::unique_ptr<xmlParserCtxt, ParserFree> context(xmlNewParserCtxt());
    if (!context) throw std::bad_alloc();
    // No entity substitution, no DTD loading, no network access.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(context.get(), manifest_bytes.data(),
                                                           static_cast<int>(manifest_bytes.size()),
                                                           "manifest.xml", nullptr, options));
    // A failed parse gives no document, and both that and a missing root end in
    // ManifestParseError. The context outlives the parse, so its last error can still be read for
    // the message and line number.
    const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (root == nullptr) {
        const xmlError* error = xmlCtxtGetLastError(context.get());
        std::string message = error != nullptr && error->message != nullptr
                                  ? std::string(text::trim_ascii(error->message))
                                  : std::string("no element found");
        if (error != nullptr) message += ": line " + std::to_string(error->line);
        throw ManifestParseError(message);
    }

    const xmlNode* id_element = office_child(root, "Id");
    const std::optional<std::string> id_text = id_element ? leading_text(id_element) : std::nullopt;
    const std::string id = id_text ? std::string(text::trim_ascii(*id_text)) : std::string();
    // The text is trimmed first, so an Id of nothing but white space is treated like a missing
    // one.
    if (id.empty()) throw InvalidArgumentError(std::string(NO_ID));

    ManifestMetadata metadata{id, std::nullopt};
    if (const xmlNode* version = office_child(root, "Version")) {
        if (auto version_text = leading_text(version); version_text && !version_text->empty()) {
            metadata.version = std::string(text::trim_ascii(*version_text));
        }
    }
    return metadata;
}

BundledManifest detail::_bundled_manifest(const fs::path& base) {
    const fs::path path = base / MANIFEST_FILE;
    auto bytes = read_bundle_file(path);
    if (!bytes) throw NotFoundError("manifest.xml not found at " + path.string());
    ManifestMetadata metadata = _manifest_metadata(*bytes);
    // This must come before the Id is returned, because callers join it to the folder path without
    // checking it again.
    check_id_is_file_name(metadata.id);
    return {path, std::move(*bytes), std::move(metadata.id), std::move(metadata.version)};
}

fs::path detail::_installed_manifest_path(const fs::path& base) {
    return excel_wef_dir() / (_bundled_manifest(base).id + std::string(INSTALLED_SUFFIX));
}

Json install_excel_addin(const fs::path& base, const ManifestFileOps& ops) {
    const BundledManifest bundled = detail::_bundled_manifest(base);
    const fs::path folder = excel_wef_dir();
    const std::string file_name = bundled.id + std::string(INSTALLED_SUFFIX);
    const fs::path destination = folder / file_name;
    // Anything but a regular file there (a link, a FIFO) counts as no manifest: the rename
    // below replaces it, and nothing is ever written through it.
    std::optional<std::string> previous;
    try {
        previous = read_installed(destination);
    } catch (const fs::filesystem_error& error) {
        // Only a wrong kind of file is passed over here, leaving `previous` empty; any other
        // failure, such as denied access, stops the install before anything is changed.
        if (error.code().category() != file_kind_category()) throw;
    }
    fs::create_directories(folder);

    // An empty optional differs from every string, so a missing manifest counts as changed. Equal
    // bytes skip the copy and leave the installed file untouched.
    const bool changed = previous != bundled.bytes;
    if (changed) {
        // The temporary file sits in the destination folder so that the rename stays within one
        // file system and replaces the old manifest in one step. The process id keeps concurrent
        // installs by different processes apart.
        const fs::path temporary =
            folder / ("." + file_name + "." + std::to_string(::getpid()) + ".tmp");
        std::exception_ptr failure;
        try {
            ops.copy(bundled.path, temporary);
            ops.rename(temporary, destination);
        } catch (...) {
            failure = std::current_exception();
        }
        // After a successful rename nothing is left under this name; after a failure this clears a
        // partial copy. An error in the cleanup is dropped so that the original failure is the one
        // reported.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        if (failure) std::rethrow_exception(failure);
    }

    // The check runs even when nothing was copied, and reads the destination afresh, so success is
    // reported only for bytes actually found there.
    if (read_installed(destination) != bundled.bytes) {
        throw RuntimeError("Could not verify Excel add-in manifest at " + destination.string());
    }
    logger().info("Excel add-in manifest {} at {}", changed ? "installed" : "verified",
                  destination.string());
    Json result = Json::object();
    result["installed"] = true;
    result["current"] = true;
    result["changed"] = changed;
    result["manifest_id"] = bundled.id;
    result["manifest_version"] = bundled.version ? Json(*bundled.version) : Json(nullptr);
    result["path"] = destination.string();
    return result;
}

// The bundled manifest must be readable even for removal, since the file name comes from its Id.
// An absent installed file is no error: a second call returns with "removed" false.
Json remove_excel_addin(const fs::path& base) {
    const fs::path destination = detail::_installed_manifest_path(base);
    const bool removed = exists_at(destination);
    if (removed) {
        fs::remove(destination);
        logger().info("Removed Excel add-in manifest at {}", destination.string());
    } else {
        logger().info("Excel add-in manifest was already absent at {}", destination.string());
    }
    Json result = Json::object();
    result["installed"] = false;
    result["removed"] = removed;
    result["path"] = destination.string();
    return result;
}

Json excel_addin_status(const fs::path& base) {
    Json result = Json::object();
    try {
        const BundledManifest bundled = detail::_bundled_manifest(base);
        const fs::path destination = excel_wef_dir() / (bundled.id + std::string(INSTALLED_SUFFIX));
        const std::optional<std::string> installed = read_installed(destination);
        std::optional<std::string> installed_version;
        // The installed file is parsed separately, as its version may differ from the bundled one.
        // If that parse throws, the whole status becomes the error result below.
        if (installed) installed_version = detail::_manifest_metadata(*installed).version;
        result["installed"] = installed.has_value();
        // Compares bytes rather than versions, so an edited file with the same version is not
        // current. An absent file is not current either.
        result["current"] = installed == bundled.bytes;
        result["manifest_id"] = bundled.id;
        result["bundled_version"] = bundled.version ? Json(*bundled.version) : Json(nullptr);
        result["installed_version"] = installed_version ? Json(*installed_version) : Json(nullptr);
        result["path"] = destination.string();
        result["error"] = nullptr;
        return result;
    } catch (const std::exception& error) {
        // Starts again from an empty object because some fields may already be set. The same keys
        // are filled as on success, so a client can read either result alike.
        result = Json::object();
        result["installed"] = false;
        result["current"] = false;
        result["manifest_id"] = nullptr;
        result["bundled_version"] = nullptr;
        result["installed_version"] = nullptr;
        result["path"] = nullptr;
        result["error"] = error.what();
    }
    return result;
}

}  // namespace tickwell::server::local_setup
