/*
 * Checks how a helper program is started, how files are handed to a desktop opener, and what
 * happens when no opener is installed. The tests use real processes, folders and descriptors, so
 * results that a child produces in its own time are polled for with a retry helper. Start failures
 * must reach the caller as RuntimeError, whereas a missing xdg-open is reported on stderr without
 * throwing.
 */
#include "ui/file_opener.hpp"

#include "common/errors.hpp"
#include "support/captured_stderr.hpp"
#include "support/eventually.hpp"
#include "ui/spawn.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

namespace tickwell::ui {
namespace {

TEST(Spawn, ChildKeepsOnlyItsStandardDescriptors) {
    int inherited[2];
    ASSERT_EQ(::pipe(inherited), 0);  // no close-on-exec
    const pid_t child = spawn_process({"sleep", "30"});
    ::close(inherited[0]);
    ::close(inherited[1]);

    // The child's loader opens files for a moment after the exec; wait until it is done.
    const auto fds = std::filesystem::path("/proc") / std::to_string(child) / "fd";
    std::set<std::string> open;
    const bool only_standard = testing::eventually([&]() {
        // Each poll starts from an empty set; otherwise a descriptor the loader held briefly would
        // stay in it and the comparison could never succeed.
        open.clear();
        for (const auto& entry : std::filesystem::directory_iterator(fds)) {
            open.insert(entry.path().filename().string());
        }
        return open == std::set<std::string>{"0", "1", "2"};
    });
    // Both values are read while the child is alive, because its /proc entries and session can't
    // be queried once it has been killed and reaped.
    const auto stdin_target = std::filesystem::read_symlink(fds / "0");
    const pid_t session = ::getsid(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_TRUE(only_standard) << open.size() << " descriptors";
    EXPECT_EQ(stdin_target, "/dev/null");
    // A session id equal to the child's own pid means it leads a new session, apart from the
    // test's.
    EXPECT_EQ(session, child);
}

TEST(Spawn, ProgramThatCannotStartThrows) {
    EXPECT_THROW(spawn_process({"tickwell-no-such-program"}), RuntimeError);
    EXPECT_THROW(spawn_process({}), RuntimeError);
}

// mkdir stands in for the desktop opener: what it is given appears as a folder.
TEST(CommandOpener, OpensTheFileAndRevealsItsFolder) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tickwell-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the path is copied from the string only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;

    CommandOpener opener("mkdir");
    opener.open(folder / "Tickwell.log");
    // The diagnostics folder doesn't exist yet, so plain mkdir would fail on the full file path;
    // the folder appears only if reveal passes the parent.
    opener.reveal(folder / "diagnostics" / "tickwell-diagnostics-20240310-120000.json");
    EXPECT_TRUE(testing::eventually(
        [&] { return std::filesystem::is_directory(folder / "Tickwell.log"); }));
    EXPECT_TRUE(
        testing::eventually([&] { return std::filesystem::is_directory(folder / "diagnostics"); }));
    EXPECT_FALSE(std::filesystem::exists(folder / "diagnostics" /
                                         "tickwell-diagnostics-20240310-120000.json"));
    std::filesystem::remove_all(folder);

    EXPECT_THROW(CommandOpener("tickwell-no-such-program").open("/tmp"), RuntimeError);
}

TEST(FindOnPath, FirstExecutableFileWins) {
    // The missing folder and the empty entry are passed over, and /bin wins because it precedes
    // /usr/bin.
    EXPECT_EQ(find_on_path("sh", "/nonexistent::/bin:/usr/bin"), std::filesystem::path("/bin/sh"));
    EXPECT_EQ(find_on_path("passwd", "/etc"), std::nullopt);  // not executable
    EXPECT_EQ(find_on_path("tmp", "/"), std::nullopt);        // a folder
    EXPECT_EQ(find_on_path("sh", ""), std::nullopt);
}

// Without the desktop opener the person at the terminal is told where the file is.
TEST(MakeFileOpener, WithoutTheOpenerOnPathSaysWhereTheFileIs) {
    ::setenv("PATH", "/nonexistent", 1);  // each test runs in a process of its own
    const auto opener = make_file_opener();
    ::testing::internal::CaptureStderr();
    opener->open("/home/u/Library/Logs/Tickwell/Tickwell.log");
    // Here the message names the file itself, not its folder.
    opener->reveal("/home/u/diagnostics/tickwell-diagnostics-20240310-120000.json");
    EXPECT_EQ(
        tickwell::testing::captured_stderr(),
        "Tickwell: cannot open /home/u/Library/Logs/Tickwell/Tickwell.log: xdg-open is not "
        "installed\n"
        "Tickwell: cannot show /home/u/diagnostics/tickwell-diagnostics-20240310-120000.json: "
        "xdg-open is not installed\n");
}

}  // namespace
}  // namespace tickwell::ui
