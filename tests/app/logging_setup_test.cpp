/*
 * Checks the logging setup end to end: each test but the first runs it on a path in a temporary
 * folder, and those where it succeeds log through named loggers and compare the log file with what
 * standard error received. The setup reads process-wide state, so tests that depend on the level
 * set or clear TICKWELL_DEBUG before calling it. Standard error is likewise replaced first, by a
 * capture or a pipe, so that the output lands where the test can read it. Failing setups are
 * judged by the exception they throw and by what they leave on disk.
 */
#include "app/logging_setup.hpp"

#include "support/captured_stderr.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace tickwell::app {
namespace {

using tickwell::testing::read_file;
using tickwell::testing::TempFolder;
using tickwell::testing::write_file;
namespace fs = std::filesystem;

// Permission bits only, the file type masked off. A failed stat fails the test but does not end
// it, and gives 0 because info starts zeroed.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Drops the leading "YYYY-MM-DD HH:MM:SS" of every line.
std::string without_times(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        // One past the newline, so every line must end in one and be at least 19 characters long:
        // 10 for the date, a space and 8 for the time. The newline stays in the result.
        const std::size_t end = text.find('\n', start) + 1;
        out += text.substr(start + 19, end - start - 19);
        start = end;
    }
    return out;
}

TEST(LoggingSetup, RootLevelIsDebugOnlyForExactlyOne) {
    // The value must match as a whole, with no trimming and no other word for true; nullptr stands
    // for an unset variable.
    const struct {
        const char* value;
        log::Level level;
    } cases[] = {{nullptr, log::Level::Info}, {"0", log::Level::Info},  {"true", log::Level::Info},
                 {" 1", log::Level::Info},    {"1 ", log::Level::Info}, {"", log::Level::Info},
                 {"1", log::Level::Debug}};
    for (const auto& c : cases) {
        EXPECT_EQ(root_level_for(c.value), c.level) << (c.value ? c.value : "(absent)");
    }
}

TEST(LoggingSetup, EveryLineGoesToTheFileThenStandardErrorIdentically) {
    TempFolder home;
    const auto folder = home.path() / "Library" / "Logs" / "Tickwell";
    const auto log_file = folder / "Tickwell.log";
    // Taken before the setup runs, to show that a logger already handed out follows the setup too.
    auto& early = log::get("__main__");
    ::setenv("TICKWELL_DEBUG", "1", 1);

    ::testing::internal::CaptureStderr();
    detail::_setup_logging(log_file);
    early.info("Tickwell starting \u2026");
    log::get("server").debug("HTTP {} {}", "GET", "/health");
    // Must not appear although the root level is debug here: broker loggers pass warnings but not
    // info, as the next line shows for a child logger.
    log::get("tws").info("broker chatter");
    log::get("tws.reader").warning("broker warning");
    log::get("providers.ibkr").error("failed");
    const std::string err = tickwell::testing::captured_stderr();

    // Compared with the times left in, so both outputs must carry the same stamp for a line.
    EXPECT_EQ(read_file(log_file), err);
    EXPECT_EQ(without_times(err),
              "  INFO      __main__  Tickwell starting \u2026\n"
              "  DEBUG     server  HTTP GET /health\n"
              "  WARNING   tws.reader  broker warning\n"
              "  ERROR     providers.ibkr  failed\n");
    // None of these folders existed, so the mode is checked on each one created, not just the
    // innermost.
    for (const auto& created :
         {home.path() / "Library", home.path() / "Library" / "Logs", folder}) {
        EXPECT_EQ(mode_of(created), 0700u) << created;
    }
    EXPECT_EQ(mode_of(log_file), 0600u);
}

TEST(LoggingSetup, ExistingFileIsAppendedTo) {
    TempFolder home;
    const auto log_file = home.path() / "Tickwell.log";
    write_file(log_file, "earlier run\n");
    ::unsetenv("TICKWELL_DEBUG");

    ::testing::internal::CaptureStderr();
    detail::_setup_logging(log_file);
    log::get("menubar").debug("hidden");
    log::get("menubar").info("shown");
    tickwell::testing::captured_stderr();

    const std::string content = read_file(log_file);
    ASSERT_TRUE(content.starts_with("earlier run\n")) << content;
    // The first 12 characters are "earlier run" and its newline, which carry no time to drop. The
    // exact match also shows that the debug line was left out.
    EXPECT_EQ(without_times(content.substr(12)), "  INFO      menubar  shown\n");
}

// Standard error is a pipe that nobody reads (a supervisor's, a paused pager's): logging never
// waits for it, nor does the flush at the end. The lines it cannot take are dropped and counted,
// the count follows once it takes lines again, and the log file keeps every line.
TEST(LoggingSetup, StandardErrorThatNobodyReadsHoldsNoThreadUp) {
    TempFolder home;
    const auto log_file = home.path() / "Tickwell.log";
    ::unsetenv("TICKWELL_DEBUG");
    int pipe_ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096), 0);  // full after a few dozen lines
    // Kept so that the real standard error can be put back before the final checks report
    // anything.
    const int saved_stderr = ::dup(STDERR_FILENO);
    ASSERT_EQ(::dup2(pipe_ends[1], STDERR_FILENO), STDERR_FILENO);
    ::close(pipe_ends[1]);
    detail::_setup_logging(log_file);

    // A line takes 46 to 50 bytes, so all of them come to nearly 1 MB, far more than the small
    // pipe holds.
    constexpr int LINES = 20000;
    // Shared with the detached thread, which may still set it after a failed wait has ended this
    // test.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Detached: a thread that waited for standard error would never end.
    std::thread([done] {
        for (int i = 0; i < LINES; ++i) log::get("server").info("line {}", i);
        log::flush_all();
        done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "logging waited for standard error";

    // Now standard error is read.
    const std::string lost_end =
        " lines for standard error were lost; the log file has all log lines";
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.find(lost_end) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Waits at most 100 ms at a time, so that the deadline is checked even when nothing
        // arrives.
        pollfd readable{pipe_ends[0], POLLIN, 0};
        char chunk[65536];
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t got = ::read(pipe_ends[0], chunk, sizeof chunk);
        if (got > 0) out.append(chunk, static_cast<std::size_t>(got));
    }
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ::close(pipe_ends[0]);

    // Whole lines in order, and the count of those lost.
    int written = 0;
    long lost = 0;
    int next = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = out.substr(start, end - start);
        if (line.starts_with("Tickwell: ") && line.ends_with(lost_end)) {
            // The number starts after the 10 characters of "Tickwell: " and stol stops at the
            // space behind it. Counts are added up, as there may be more than one.
            lost += std::stol(line.substr(10));
            continue;
        }
        const std::string expected_end = "  INFO      server  line ";
        const std::size_t at = line.find(expected_end);
        // The text must follow the 19 characters of the time directly; a line glued to a cut one
        // would have it further on.
        ASSERT_EQ(at, 19u) << line;
        const int number = std::stoi(line.substr(at + expected_end.size()));
        ASSERT_GE(number, next) << line;
        next = number + 1;
        ++written;
    }
    EXPECT_EQ(start, out.size()) << "a cut line at the end";
    EXPECT_GT(lost, 0);
    // Each line was either read here or counted as lost, never both or neither.
    EXPECT_EQ(written + lost, LINES);

    const std::string logged = read_file(log_file);
    std::size_t in_file = 0;
    for (std::size_t at = 0; (at = logged.find("  server  line ", at)) != std::string::npos; ++at)
        ++in_file;
    EXPECT_EQ(in_file, static_cast<std::size_t>(LINES));
    EXPECT_TRUE(logged.ends_with("  server  line " + std::to_string(LINES - 1) + "\n"));
}

TEST(LoggingSetup, FailsWhenTheFolderCannotBeCreated) {
    TempFolder home;
    write_file(home.path() / "Library", "a file in the way");
    EXPECT_THROW(detail::_setup_logging(home.path() / "Library" / "Logs" / "Tickwell.log"),
                 std::filesystem::filesystem_error);
}

// Start-up takes nothing but a regular file as its log: it ends at once with the cause, never
// waits for a FIFO's reader and never writes through a link.
TEST(LoggingSetup, AnythingButARegularFileAtTheLogPathIsRefused) {
    TempFolder home;
    const auto log_file = home.path() / "Tickwell.log";
    const auto target = home.path() / "elsewhere.txt";
    int fifo_reader = -1;
    const struct {
        const char* name;
        std::function<void()> make;
        const char* kind;
    } cases[] = {
        {"link to a file", [&] { fs::create_symlink(target, log_file); }, "a symbolic link"},
        {"dangling link", [&] { fs::create_symlink(home.path() / "absent", log_file); },
         "a symbolic link"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(log_file.c_str(), 0600), 0); }, "a FIFO"},
        {"FIFO with a reader",
         [&] {
             ASSERT_EQ(::mkfifo(log_file.c_str(), 0600), 0);
             // O_NONBLOCK lets this open return without a writer. With a reader present, even a
             // non-blocking open for writing would succeed, so the refusal has to come from the
             // file's type.
             fifo_reader = ::open(log_file.c_str(), O_RDONLY | O_NONBLOCK);
         },
         "a FIFO"},
        {"folder", [&] { fs::create_directory(log_file); }, "a folder"},
    };
    for (const auto& c : cases) {
        // Removes a link itself, not its target, so each case starts with a free path.
        fs::remove_all(log_file);
        write_file(target, "kept\n");
        c.make();
        try {
            detail::_setup_logging(log_file);
            ADD_FAILURE() << c.name << ": opened";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "filesystem error: cannot open log file: it is " + std::string(c.kind) +
                          ", not a regular file [" + log_file.string() + "]")
                << c.name;
        }
        // Reset after closing, so that a later case does not close a descriptor number that has
        // been reused.
        if (fifo_reader >= 0) ::close(fifo_reader);
        fifo_reader = -1;
        EXPECT_EQ(read_file(target), "kept\n") << c.name;
        // Opening the dangling link with creation allowed would have made this file.
        EXPECT_FALSE(fs::exists(home.path() / "absent")) << c.name;
    }
}

}  // namespace
}  // namespace tickwell::app
