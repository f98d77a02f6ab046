#include "e2e/app_fixture.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

namespace tickwell::testing {
namespace {

using namespace std::chrono_literals;

// Standard error is a pipe whose reader has gone (`tickwell 2>&1 | head -c1`): every log line
// fails to reach it, and tickwell runs on, its log file complete. The fixture checks at the
// end that it still runs.
class ClosedOutputTest : public EndToEndTest {
protected:
    void SetUp() override {
        ChildProcess::Options app;
        app.stderr_reader_gone = true;
        start_both(std::move(app));
    }
};

TEST_F(ClosedOutputTest, LogLinesThatCannotBeWrittenDoNotEndTheProgram) {
    const auto log_file = home().path() / "Library" / "Logs" / "Tickwell" / "Tickwell.log";
    EXPECT_TRUE(health_answers());
    EXPECT_TRUE(eventually(
        [&] { return read_file(log_file).find("HTTP GET /health") != std::string::npos; }, 10s));
    EXPECT_NE(read_file(log_file).find("Starting menu bar (main thread)"), std::string::npos);
}

}  // namespace
}  // namespace tickwell::testing
