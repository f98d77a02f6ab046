// tickwell on a terminal of its own, run by a stand-in for the shell as a person runs it in a
// terminal window: in the foreground with its text menu, or as a background job.
#include "e2e/app_fixture.hpp"
#include "support/eventually.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <algorithm>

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

// Ctrl-D at the menu does not end the menu's input, as a terminal's end of input is not
// final: one line says so, and Quit then still ends the program.
TEST_F(TerminalTest, CtrlDAtTheMenuIsAnsweredAndTheMenuReadsOn) {
    start(false);
    decline_the_offer();
    ASSERT_TRUE(wait_output("  8. Quit"));
    const std::size_t from = app().line_count();
    ASSERT_TRUE(app().write("\x04"));  // the terminal's end-of-input character, on an empty line
    ASSERT_TRUE(wait_output("Ctrl-D does not quit Tickwell: choose Quit, or press Ctrl-C.", from));
    app_ends_in_test_ = true;
    ASSERT_TRUE(app().write_line("8"));
    const auto status = app().wait_for_exit(7s);
    ASSERT_TRUE(status.has_value()) << "tickwell still runs 7 s after Quit";
    EXPECT_EQ(describe_wait_status(*status), "exit code 0");
}

// The first menu shows the state at start, here with the local server's port taken by
// another program: the title says the server does not run, and no status line is a dash.
TEST_F(TerminalTest, TheFirstMenuShowsTheStateAtStart) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor holder(context,
                                          {boost::asio::ip::make_address("127.0.0.1"), APP_PORT});
    ChildProcess::Options options;
    options.terminal = true;
    start_app(std::move(options));
    ASSERT_TRUE(wait_output("Type 1 or 2 and press Enter")) << "no first-run offer";
    const auto lines = app().lines();
    const auto title = std::find(lines.begin(), lines.end(), "Tickwell \u2014");
    ASSERT_NE(title, lines.end()) << "no first menu";
    ASSERT_GE(lines.end() - title, 6);
    EXPECT_EQ(std::vector<std::string>(title + 1, title + 5),
              (std::vector<std::string>{"     IB Gateway: Disconnected (Port: 7496, Client ID: 1)",
                                        "     Symbols: 0", "     Excel clients: 0",
                                        "     Local server: HTTP on 127.0.0.1:5005"}));
    EXPECT_TRUE(title[5].starts_with("     Uptime: ")) << title[5];
}

// The menu drawn after an alert shows the state of that moment: the workstation, started
// while the first-run offer waits, is connected by the time the offer is answered.
TEST_F(TerminalTest, TheMenuAfterAnAlertShowsTheStateOfThatMoment) {
    ChildProcess::Options options;
    options.terminal = true;
    start_app(std::move(options));
    ASSERT_TRUE(wait_output("Type 1 or 2 and press Enter")) << "no first-run offer";
    start_sim();
    ASSERT_TRUE(
        testing::eventually([&] { return app_status().value("connected", false); }, OUTPUT_TIMEOUT))
        << "tickwell did not connect to tws-sim";

    const std::size_t from = app().line_count();
    ASSERT_TRUE(app().write_line("2"));
    ASSERT_TRUE(wait_output("Enter alone shows this menu again", from));
    const auto lines = app().lines();
    const auto title = std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                                 "Tickwell \u25cf");
    ASSERT_NE(title, lines.end()) << "the menu's title is not that of a connected server";
    ASSERT_LT(title + 1, lines.end());
    EXPECT_EQ(title[1], "     IB Gateway: Connected on Port: 7496 as Client ID: 1");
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
