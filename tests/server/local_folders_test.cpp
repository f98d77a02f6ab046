/*
 * Checks which folder is picked for bundled resources and where the user's log, Excel and support
 * folders lie, with real files in a temporary tree. Setup gives each test a fresh folder and
 * points HOME at it before the body runs, so the user folders under test resolve there.
 */
#include "server/local_setup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace tickwell::server::local_setup {
namespace {

namespace fs = std::filesystem;

// A temporary folder that stands in for the user's home folder.
class LocalFolders : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards
        // it holds the real path.
        char pattern[] = "/tmp/tickwell-home-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(home_); }

    static void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }

    fs::path home_;
};

TEST_F(LocalFolders, ResourceFolderIsTheBundleSiblingWithAManifest) {
    const fs::path a = home_ / "A";
    fs::create_directories(a / "B");
    fs::create_directories(a / "Resources");
    EXPECT_EQ(bundled_resource_dir(a / "B" / "x"), a / "B");  // Resources without manifest.xml
    touch(a / "Resources" / "manifest.xml");
    EXPECT_EQ(bundled_resource_dir(a / "B" / "x"), a / "Resources");

    // Taken as written: a link stays in the path, a relative path stays relative.
    fs::create_directory_symlink(a, home_ / "link");
    EXPECT_EQ(bundled_resource_dir(home_ / "link" / "B" / "x"), home_ / "link" / "Resources");
    fs::current_path(home_);
    // The relative lookup finds A/Resources/manifest.xml only because the working folder is now
    // the temporary home.
    EXPECT_EQ(bundled_resource_dir("A/B/x"), fs::path("A/Resources"));
    EXPECT_EQ(bundled_resource_dir("Z/B/x"), fs::path("Z/B"));
}

TEST_F(LocalFolders, UserFoldersLieUnderHome) {
    EXPECT_EQ(log_path(), home_ / "Library/Logs/Tickwell/Tickwell.log");
    EXPECT_EQ(excel_wef_dir(), home_ / "Library/Containers/com.microsoft.Excel/Data/Documents/wef");
    EXPECT_FALSE(fs::exists(home_ / "Library"));  // neither creates anything

    // The first call creates the folder; the second, below, shows that an existing one is
    // accepted.
    const fs::path support = app_support_dir();
    EXPECT_EQ(support, home_ / "Library/Application Support/Tickwell");
    EXPECT_EQ(app_support_dir(), support);
    struct stat info {};
    ASSERT_EQ(::stat(support.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(LocalFolders, AppSupportFailsWhenAFileIsInTheWay) {
    // The parents are real folders, so only the last part of the path is blocked.
    touch(home_ / "Library/Application Support/Tickwell");
    EXPECT_THROW(app_support_dir(), fs::filesystem_error);
}

}  // namespace
}  // namespace tickwell::server::local_setup
