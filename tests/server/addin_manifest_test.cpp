/*
 * Drives installing, reporting on and removing an Office add-in manifest inside a temporary home
 * directory. The Id read from the bundled manifest names the installed file, and the bytes of the
 * two files decide whether an installation is current. Install and remove report problems by
 * throwing, while status puts them in its error field. The fixture sets HOME before a test body
 * runs, and the sideload folder is expected beneath it, so paths must not be taken earlier.
 */
#include "server/addin_manifest.hpp"

#include "common/errors.hpp"
#include "server/local_setup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

namespace tickwell::server::local_setup {
namespace {

namespace fs = std::filesystem;

constexpr const char* NS = "http://schemas.microsoft.com/office/appforoffice/1.1";

// An empty argument leaves its element out altogether. The id is inserted without escaping, so a
// character reference in it is decoded by the XML parser and can come out as a line break.
std::string manifest(const std::string& id, const std::string& version = "1.0.0.0") {
    std::string out = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
                      "<OfficeApp xmlns=\"" + NS + "\" xmlns:o=\"urn:other\">\n";
    if (!id.empty()) out += "  <Id>" + id + "</Id>\n";
    if (!version.empty()) out += "  <Version>" + version + "</Version>\n";
    out += "</OfficeApp>\n";
    return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes exact, and the temporary stream closes at the end of the
    // statement, so the content is written before the next call reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AddinManifest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tickwell-manifest-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // The sideload folder itself is not created, so that tests can see the first install make
        // it.
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "bundle");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path base() const { return root_ / "bundle"; }
    fs::path wef() const { return excel_wef_dir(); }
    fs::path installed(const std::string& id = "ID-1") const {
        return wef() / (id + ".manifest.xml");
    }
    // The folder must exist, or the iterator throws. Sorting is needed because directory order is
    // unspecified.
    std::vector<std::string> wef_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(wef()))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_;
};

// The Id and Version must be children of the root and match by namespace, whatever the prefix.
// Text is trimmed, an empty Version counts as absent, the first of two Ids wins, and input in
// another encoding comes out as UTF-8: the latin-1 byte E9 becomes C3 A9.
TEST_F(AddinManifest, MetadataReadsDirectChildrenInTheOfficeNamespaceOnly) {
    struct Case {
        const char* name;
        std::string xml;
        const char* id;
        std::optional<std::string> version;
        const char* error;
    } const cases[] = {
        {"plain", manifest("  ID-1 \n", " 1.2 "), "ID-1", "1.2", nullptr},
        {"no version", manifest("ID-1", ""), "ID-1", std::nullopt, nullptr},
        {"empty version", std::string("<a xmlns=\"") + NS + "\"><Id>X</Id><Version></Version></a>",
         "X", std::nullopt, nullptr},
        {"prefixed namespace",
         std::string("<o:OfficeApp xmlns:o=\"") + NS +
             "\"><o:Id>P</o:Id><o:Version>2</o:Version></o:OfficeApp>",
         "P", "2", nullptr},
        {"latin-1",
         std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a xmlns=\"") + NS +
             "\"><Id>caf\xe9</Id></a>",
         "caf\xc3\xa9", std::nullopt, nullptr},
        {"first of two", std::string("<a xmlns=\"") + NS + "\"><Id>A</Id><Id>B</Id></a>", "A",
         std::nullopt, nullptr},
        {"no namespace", "<OfficeApp><Id>X</Id></OfficeApp>", nullptr, std::nullopt,
         "manifest.xml does not contain an Office add-in Id"},
        {"other namespace", "<a xmlns:o=\"urn:other\"><o:Id>X</o:Id></a>", nullptr, std::nullopt,
         "manifest.xml does not contain an Office add-in Id"},
        {"nested", std::string("<a xmlns=\"") + NS + "\"><b><Id>X</Id></b></a>", nullptr,
         std::nullopt, "manifest.xml does not contain an Office add-in Id"},
        {"blank id", manifest("   "), nullptr, std::nullopt,
         "manifest.xml does not contain an Office add-in Id"},
    };
    for (const auto& c : cases) {
        if (c.error) {
            try {
                (void)detail::_manifest_metadata(c.xml);
                ADD_FAILURE() << c.name;
            } catch (const InvalidArgumentError& error) {
                EXPECT_STREQ(error.what(), c.error) << c.name;
            }
            continue;
        }
        const auto metadata = detail::_manifest_metadata(c.xml);
        EXPECT_EQ(metadata.id, c.id) << c.name;
        EXPECT_EQ(metadata.version, c.version) << c.name;
    }
    EXPECT_THROW((void)detail::_manifest_metadata("<a><b></a>"), ManifestParseError);
    EXPECT_THROW((void)detail::_manifest_metadata(""), ManifestParseError);
}

// The Id becomes part of a file name, so ../evil would place the file one folder up. Dots inside a
// name, as in x..y, are refused as well, and the last id tests a line break that appears once the
// XML is decoded.
TEST_F(AddinManifest, IdsThatWouldLeaveTheSideloadFolderAreRefused) {
    for (std::string id : {"../evil", "a/b", "a\\b", ".", "..", "x..y", "a&#10;b"}) {
        write_file(base() / "manifest.xml", manifest(id));
        try {
            (void)install_excel_addin(base());
            ADD_FAILURE() << id;
        } catch (const InvalidArgumentError& error) {
            EXPECT_EQ(std::string(error.what())
                          .rfind("manifest.xml has an invalid Office add-in Id '", 0),
                      0u)
                << error.what();
        }
        EXPECT_FALSE(excel_addin_status(base())["error"].is_null());
    }
    EXPECT_FALSE(fs::exists(root_ / "home" / "evil.manifest.xml"));
}

// The steps build on one another: later ones start from the files that earlier ones left behind.
TEST_F(AddinManifest, OperationsFollowTheInstalledState) {
    const std::string bundled = manifest("ID-1", "1.0");
    write_file(base() / "manifest.xml", bundled);

    // Nothing installed, no sideload folder: status reads only.
    Json status = excel_addin_status(base());
    // Comparing the written text also fixes the order of the keys and the use of null for a
    // missing version. The path is given even though nothing is there yet.
    EXPECT_EQ(json::write(status, json::Style::Compact),
              R"({"installed":false,"current":false,"manifest_id":"ID-1","bundled_version":"1.0",)"
              R"("installed_version":null,"path":")" +
                  installed().string() + R"(","error":null})");
    EXPECT_FALSE(fs::exists(wef()));
    Json removed = remove_excel_addin(base());
    EXPECT_EQ(removed,
              (Json{{"installed", false}, {"removed", false}, {"path", installed().string()}}));

    // First install creates the folder and writes the file.
    Json result = install_excel_addin(base());
    EXPECT_EQ(json::write(result, json::Style::Compact),
              R"({"installed":true,"current":true,"changed":true,"manifest_id":"ID-1",)"
              R"("manifest_version":"1.0","path":")" +
                  installed().string() + R"("})");
    EXPECT_EQ(read_file(installed()), bundled);
    status = excel_addin_status(base());
    EXPECT_TRUE(status["installed"]);
    EXPECT_TRUE(status["current"]);
    EXPECT_EQ(status["installed_version"], "1.0");

    // Unchanged bytes: nothing is written.
    const auto written_at = fs::last_write_time(installed());
    // Moving the time back an hour makes a rewrite visible even where file times are coarse.
    fs::last_write_time(installed(), written_at - std::chrono::hours(1));
    EXPECT_FALSE(install_excel_addin(base())["changed"]);
    EXPECT_EQ(fs::last_write_time(installed()), written_at - std::chrono::hours(1));

    // Other bytes of a manifest: not current, rewritten.
    write_file(installed(), manifest("ID-1", "0.9") + " ");
    // The added space keeps the file well-formed, so it counts as installed with version 0.9, yet
    // its bytes differ from the bundle.
    status = excel_addin_status(base());
    EXPECT_TRUE(status["installed"]);
    EXPECT_FALSE(status["current"]);
    EXPECT_EQ(status["installed_version"], "0.9");
    EXPECT_TRUE(install_excel_addin(base())["changed"]);
    EXPECT_EQ(read_file(installed()), bundled);

    // A broken installed file fails the status but is replaced by an install.
    write_file(installed(), "not xml");
    status = excel_addin_status(base());
    EXPECT_FALSE(status["installed"]);
    EXPECT_TRUE(status["path"].is_null());
    EXPECT_FALSE(status["error"].is_null());
    EXPECT_TRUE(install_excel_addin(base())["changed"]);

    removed = remove_excel_addin(base());
    EXPECT_TRUE(removed["removed"]);
    EXPECT_FALSE(fs::exists(installed()));
    // The folder remains after the removal and holds no leftovers; listing it would throw if it
    // were gone.
    EXPECT_EQ(wef_entries(), std::vector<std::string>{});
}

TEST_F(AddinManifest, MissingBundleManifestIsReported) {
    const std::string message = "manifest.xml not found at " + (base() / "manifest.xml").string();
    try {
        (void)install_excel_addin(base());
        FAIL();
    } catch (const NotFoundError& error) {
        EXPECT_EQ(error.what(), message);
    }
    // Removal needs the bundle too, because the Id in it tells which file to delete.
    EXPECT_THROW((void)remove_excel_addin(base()), NotFoundError);
    const Json status = excel_addin_status(base());
    EXPECT_EQ(status["error"], message);
    EXPECT_TRUE(status["path"].is_null());
}

TEST_F(AddinManifest, FailedCopyOrRenameLeavesTheOldFileAndNoTemporaryFile) {
    write_file(base() / "manifest.xml", manifest("ID-1", "2.0"));
    ::chmod((base() / "manifest.xml").c_str(), 0640);
    write_file(installed(), manifest("ID-1", "1.0"));
    const std::string old_bytes = read_file(installed());

    for (int failing_step = 0; failing_step < 2; ++failing_step) {
        // Fresh operations in each round, so that a single step fails: the copy first, then the
        // rename.
        ManifestFileOps ops = default_manifest_file_ops();
        auto fail = [](const fs::path&, const fs::path&) {
            throw fs::filesystem_error("injected",
                                       std::make_error_code(std::errc::no_space_on_device));
        };
        if (failing_step == 0) {
            // The capture keeps the original copy function, taken before the assignment replaces
            // it.
            ops.copy = [real = ops.copy, fail](const fs::path& from, const fs::path& to) {
                real(from, to);  // a partial temporary file exists when the failure comes
                fail(from, to);
            };
        } else {
            ops.rename = fail;
        }
        EXPECT_THROW((void)install_excel_addin(base(), ops), fs::filesystem_error);
        EXPECT_EQ(read_file(installed()), old_bytes);
        // The old manifest must be the sole entry, so a temporary file left by the failed step
        // would show up here.
        EXPECT_EQ(wef_entries(), std::vector<std::string>{"ID-1.manifest.xml"});
    }

    EXPECT_TRUE(install_excel_addin(base())["changed"]);
    struct stat info {};
    ASSERT_EQ(::stat(installed().c_str(), &info), 0);
    // The mask strips the file type bits, leaving the 0640 that was set on the bundled manifest.
    EXPECT_EQ(info.st_mode & 0777, 0640u);  // permission bits come with the copy
}

// The installed manifest lies at a fixed path: what lies there other than a regular file is
// never read or written through. The status tells what it is; an install puts the file in
// its place.
TEST_F(AddinManifest, WhatIsNotARegularFileAtTheInstalledPathIsReplaced) {
    const std::string bundled = manifest("ID-1", "1.0");
    write_file(base() / "manifest.xml", bundled);
    const fs::path elsewhere = root_ / "elsewhere.xml";
    const fs::path absent = root_ / "absent.xml";
    const struct {
        const char* name;
        // Run after the installed path is cleared. An ASSERT in the lambda ends the lambda alone,
        // not the test.
        std::function<void()> make;
        const char* kind;
    } cases[] = {
        {"dangling link", [&] { fs::create_symlink(absent, installed()); }, "a symbolic link"},
        {"link to a manifest", [&] { fs::create_symlink(elsewhere, installed()); },
         "a symbolic link"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(installed().c_str(), 0600), 0); }, "a FIFO"},
    };
    for (const auto& c : cases) {
        fs::create_directories(wef());
        // Removes the file left by the round before, since creating a link or FIFO fails on an
        // existing path; on a link, remove deletes the link and not its target.
        fs::remove(installed());
        write_file(elsewhere, manifest("ID-1", "0.1"));
        c.make();

        // The kind must be found out before the file is opened: opening a FIFO to read normally
        // waits for a writer, and the test would hang.
        const Json status = excel_addin_status(base());
        EXPECT_EQ(status["error"], "filesystem error: cannot open file: it is " +
                                       std::string(c.kind) + ", not a regular file [" +
                                       installed().string() + "]")
            << c.name;
        EXPECT_FALSE(status["installed"]) << c.name;

        EXPECT_TRUE(install_excel_addin(base())["changed"]) << c.name;
        // symlink_status looks at the entry itself; a check that follows links would also accept a
        // link to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(installed()))) << c.name;
        EXPECT_EQ(read_file(installed()), bundled) << c.name;
        EXPECT_EQ(read_file(elsewhere), manifest("ID-1", "0.1")) << c.name;
        EXPECT_FALSE(fs::exists(absent)) << c.name;
        EXPECT_EQ(wef_entries(), std::vector<std::string>{"ID-1.manifest.xml"}) << c.name;
    }
}

}  // namespace
}  // namespace tickwell::server::local_setup
