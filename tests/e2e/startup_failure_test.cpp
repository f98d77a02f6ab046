// tickwell that cannot start: it ends with status 1 and one line on standard error that names
// what it could not do, the file and the reason.
#include "e2e/child_process.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace tickwell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each case puts an obstacle where the log file or its folder belongs in a fresh home folder,
// starts the real program with HOME set to that folder, waits for it to end by itself, and
// compares its wait status and whole output with what the case expects.
TEST(StartupFailure, EndsWithStatusOneAndOneClearLine) {
    const struct {
        const char* name;
        std::function<void(const fs::path& logs)> make;
        std::string message;  // after "Tickwell could not start: ", with <logs> for the folder
    } cases[] = {
        {"a symbolic link at the log file's path",
         [](const fs::path& logs) {
             fs::create_directories(logs);
             // The link's target is not created, so the link dangles, and the expected message
             // still calls it a link.
             fs::create_symlink(logs / "elsewhere.log", logs / "Tickwell.log");
         },
         "cannot open log file <logs>/Tickwell.log: it is a symbolic link, not a regular file"},
        {"a folder at the log file's path",
         [](const fs::path& logs) { fs::create_directories(logs / "Tickwell.log"); },
         "cannot open log file <logs>/Tickwell.log: it is a folder, not a regular file"},
        {"a FIFO at the log file's path",
         [](const fs::path& logs) {
             fs::create_directories(logs);
             ASSERT_EQ(::mkfifo((logs / "Tickwell.log").c_str(), 0600), 0);
         },
         "cannot open log file <logs>/Tickwell.log: it is a FIFO, not a regular file"},
        {"a file where the log folder belongs",
         [](const fs::path& logs) {
             // Only the parent is created, which leaves the name Tickwell free for a regular file.
             fs::create_directories(logs.parent_path());
             std::ofstream(logs) << "not a folder\n";
         },
         "cannot create folder <logs>: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the child, so the child is stopped and reaped before this object is
        // destroyed.
        const TempFolder home;
        const fs::path logs = home.path() / "Library" / "Logs" / "Tickwell";
        c.make(logs);
        std::string message = "Tickwell could not start: " + c.message + "\n";
        // The 6 is the length of "<logs>"; a message without that mark would make replace() throw
        // std::out_of_range.
        message.replace(message.find("<logs>"), 6, logs.string());

        ChildProcess app({.argv = {TICKWELL_EXECUTABLE},
                          .environment = {{"HOME", home.path().string()}},
                          .output_file = home.path() / "tickwell.err"});
        const auto status = app.wait_for_exit(30s);
        ASSERT_TRUE(status.has_value()) << "tickwell still runs";
        EXPECT_EQ(describe_wait_status(*status), "exit code 1");
        // Standard output is not piped and lands in this file too, so an extra line on either
        // stream fails the comparison.
        EXPECT_EQ(read_file(home.path() / "tickwell.err"), message);
    }
}

}  // namespace
}  // namespace tickwell::testing
