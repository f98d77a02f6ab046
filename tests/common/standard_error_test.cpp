#include "common/standard_error.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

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

}  // namespace
}  // namespace tickwell
