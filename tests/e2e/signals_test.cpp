// tickwell started with a signal ignored, as a shell starts a background job (`tickwell &` in
// a script: SIGINT) and nohup its program (SIGHUP): that signal stays ignored, and the others
// end it as they do by default.
#include "e2e/app_fixture.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace tickwell::testing {
namespace {

using namespace std::chrono_literals;

class SignalsTest : public EndToEndTest {
protected:
    void SetUp() override { app_ends_in_test_ = true; }  // no workstation is needed
};

TEST_F(SignalsTest, ASignalIgnoredAtStartStaysIgnored) {
    const struct {
        int ignored;
        int ending;  // at its default
        const char* status;
    } cases[] = {
        {SIGINT, SIGTERM, "signal 15"},
        {SIGTERM, SIGINT, "signal 2"},
        {SIGHUP, SIGTERM, "signal 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::sigabbrev_np(c.ignored));
        ChildProcess::Options options;
        options.ignored_signals = {c.ignored};
        start_app(std::move(options));
        ASSERT_TRUE(eventually([&] { return !app().running() || health_answers(); }, 30s));
        ASSERT_EQ(::kill(app().pid(), c.ignored), 0);
        EXPECT_TRUE(health_answers());
        ASSERT_EQ(::kill(app().pid(), c.ending), 0);
        const auto status = app().wait_for_exit(10s);
        ASSERT_TRUE(status.has_value()) << "tickwell still runs";
        EXPECT_EQ(describe_wait_status(*status), c.status);
    }
}

}  // namespace
}  // namespace tickwell::testing
