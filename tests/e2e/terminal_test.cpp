// tickwell on a terminal of its own, run by a stand-in for the shell as a person runs it in a
// terminal window: in the foreground with its text menu, or as a background job.
#include "e2e/app_fixture.hpp"

#include <gtest/gtest.h>

namespace tickwell::testing {
namespace {

using namespace std::chrono_literals;

// Upper bounds only: start-up is slower under the sanitizers.
constexpr auto OUTPUT_TIMEOUT = 30s;

class TerminalTest : public EndToEndTest {
protected:
    void SetUp() override {}  // each test starts the programs its own way

    void start(bool in_background) {
        ChildProcess::Options app;
        app.terminal = true;
        app.start_in_background = in_background;
        start_both(std::move(app));
    }

    // Waits for a line on tickwell's terminal, from line `from` on, that holds `text`.
    bool wait_output(std::string_view text, std::size_t from = 0) {
        return app()
            .wait_for_line(
                [&](std::string_view line) { return line.find(text) != std::string_view::npos; },
                OUTPUT_TIMEOUT, from)
            .has_value();
    }

    // The first-run offer to install the add-in opens the run: "Later".
    void decline_the_offer() {
        ASSERT_TRUE(wait_output("Type 1 or 2 and press Enter")) << "no first-run offer";
        ASSERT_TRUE(app().write_line("2"));
    }
};

// Quit ends the process with status 0 well within the 6 s that its two waits may take, and
// nothing connects to the workstation after Quit's disconnect.
TEST_F(TerminalTest, QuitEndsTheProgramAndNothingConnectsAfterIt) {
    start(false);
    decline_the_offer();
    ASSERT_TRUE(wait_output("  8. Quit"));
    app_ends_in_test_ = true;
    ASSERT_TRUE(app().write_line("8"));
    const auto status = app().wait_for_exit(7s);
    ASSERT_TRUE(status.has_value()) << "tickwell still runs 7 s after Quit";
    EXPECT_EQ(describe_wait_status(*status), "exit code 0");
    EXPECT_EQ(sim_status("connections"), 1);
}

// Started as a background job (`tickwell &`), it never reads the terminal: it runs headless
// (the headless backend answers the first-run offer itself) and serves.
TEST_F(TerminalTest, StartedAsABackgroundJobRunsHeadlessAndServes) {
    start(true);
    ASSERT_TRUE(wait_output("-> Later (no display)"));
    EXPECT_NE(app().state(), 'T') << "stopped";
    EXPECT_TRUE(health_answers());
}

// Moved to the background later, it stops reading the terminal rather than being stopped by
// it, and serves on; back in the foreground, the menu answers again.
TEST_F(TerminalTest, MovedToTheBackgroundItServesOnAndTheMenuWaits) {
    start(false);
    decline_the_offer();
    std::size_t from = app().line_count();
    ASSERT_TRUE(app().move_to_background());
    ASSERT_TRUE(app().write_line(""));  // a read that was waiting takes it; the next one is refused
    ASSERT_TRUE(wait_output("Tickwell runs on in the background", from));
    EXPECT_NE(app().state(), 'T') << "stopped";
    EXPECT_TRUE(health_answers());

    ASSERT_TRUE(app().move_to_foreground());
    from = app().line_count();
    ASSERT_TRUE(app().write_line(""));
    EXPECT_TRUE(wait_output("Enter alone shows this menu again", from));
}

}  // namespace
}  // namespace tickwell::testing
