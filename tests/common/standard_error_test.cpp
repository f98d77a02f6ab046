#include "common/standard_error.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

namespace tickwell {
namespace {

using namespace std::chrono_literals;

// Standard error that takes nothing (closed, or a pipe whose reader has gone) costs the program
// nothing: the lines fail at once, and the writer goes on to write later lines once standard
// error works again.
TEST(StandardError, ClosedOrGoneStandardErrorNeitherBlocksNorStopsTheWriter) {
    std::signal(SIGPIPE, SIG_IGN);  // as the program does
    const int saved_stderr = ::dup(STDERR_FILENO);
    const struct {
        const char* name;
        std::function<void()> break_stderr;
    } cases[] = {
        {"closed", [] { ::close(STDERR_FILENO); }},
        {"reader gone",
         [] {
             int ends[2] = {-1, -1};
             ASSERT_EQ(::pipe(ends), 0);
             ::dup2(ends[1], STDERR_FILENO);
             ::close(ends[0]);
             ::close(ends[1]);
         }},
    };
    for (const auto& c : cases) {
        int ends[2] = {-1, -1};  // what standard error becomes afterwards
        ASSERT_EQ(::pipe(ends), 0);
        c.break_stderr();
        for (int i = 0; i < 10000; ++i) standard_error::print("line {}\n", i);
        EXPECT_TRUE(standard_error::drain(10s)) << c.name;

        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        standard_error::write("back\n");
        EXPECT_TRUE(standard_error::drain(10s)) << c.name;
        ::dup2(saved_stderr, STDERR_FILENO);  // the pipe's last writer goes
        std::string out;
        char chunk[256];
        for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;)
            out.append(chunk, static_cast<std::size_t>(got));
        ::close(ends[0]);
        EXPECT_EQ(out, "back\n") << c.name;
    }
}

// At the end of the process standard error is a pipe read more slowly than lines come: still
// the end comes within its limit, and what the reader gets is whole lines in order and, last,
// one line that counts every line it did not get. A reader that takes nothing meanwhile gets
// that line too: the pipe was kept half empty for it.
TEST(StandardError, AtTheEndOneLastLineCountsTheLinesThatStandardErrorMissed) {
    constexpr int LINES = 5000;  // 400 KB: more than the queue and the pipe hold
    constexpr auto LIMIT = 1000ms;
    const struct {
        const char* name;
        std::chrono::milliseconds pause;  // between reads of 256 bytes while the end runs
    } cases[] = {{"paused reader", 0ms}, {"slow reader", 5ms}};
    const int saved_stderr = ::dup(STDERR_FILENO);
    for (const auto& c : cases) {
        int ends[2] = {-1, -1};
        ASSERT_EQ(::pipe(ends), 0);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        std::string out;
        std::atomic<bool> ended = false;
        std::thread reader([&] {
            char chunk[256];
            for (ssize_t got = 1; got > 0;) {
                if (c.pause == 0ms) ended.wait(false);
                if (!ended) std::this_thread::sleep_for(c.pause);
                got = ::read(ends[0], chunk, sizeof chunk);
                if (got > 0) out.append(chunk, static_cast<std::size_t>(got));
            }
        });
        for (int i = 0; i < LINES; ++i) standard_error::print("line {:05} {:>68}\n", i, ".");

        const auto start = std::chrono::steady_clock::now();
        standard_error::finish(LIMIT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, LIMIT + 500ms) << c.name;
        ended = true;
        ended.notify_one();
        ::dup2(saved_stderr, STDERR_FILENO);  // the pipe's last writer goes
        reader.join();
        ::close(ends[0]);

        const std::string lost =
            " lines for standard error were lost; the log file has all "
            "log lines\n";
        ASSERT_TRUE(out.ends_with(lost))
            << c.name << ": " << out.substr(out.size() > 200 ? out.size() - 200 : 0);
        int got = 0;
        int missed = 0;
        int next = 0;
        for (std::size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) {
            if (out.compare(at, 10, "Tickwell: ") == 0) {
                missed += std::stoi(out.substr(at + 10));
                continue;
            }
            const int number = std::stoi(out.substr(at + 5, 5));
            ASSERT_TRUE(out.compare(at, 5, "line ") == 0 && number >= next) << c.name;
            next = number + 1;
            ++got;
        }
        EXPECT_GT(got, 0) << c.name;
        EXPECT_EQ(got + missed, LINES) << c.name;
    }
}

}  // namespace
}  // namespace tickwell
