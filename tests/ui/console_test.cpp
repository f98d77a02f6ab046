#include "ui/console_backend.hpp"

#include "common/standard_error.hpp"
#include "support/captured_stderr.hpp"
#include "support/eventually.hpp"
#include "ui/app.hpp"
#include "ui/console_text.hpp"
#include "ui/terminal_input.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tickwell::ui {
namespace {

View sample_view() {
    View view;
    view.name = "Tickwell";
    view.menu = {
        {false, "Status: \u2014", false},           {true, "", false}, {false, "Reconnect", true},
        {false, "Show Active Symbols\u2026", true}, {true, "", false}, {false, "Quit", true}};
    return view;
}

TEST(ConsoleText, MenuShowsStatusLinesAndNumberedItems) {
    View view = sample_view();
    EXPECT_EQ(render_menu(view),
              "Tickwell\n"
              "     Status: \u2014\n"
              "     ---\n"
              "  1. Reconnect\n"
              "  2. Show Active Symbols\u2026\n"
              "     ---\n"
              "  3. Quit\n"
              "Type a number and press Enter; Enter alone shows this menu again.\n");

    view.title = "Tickwell \u25cf";
    view.menu[0].label = "Status: \x1b]0;owned\x07";
    const std::string shown = render_menu(view, "No menu item \"x\"");
    EXPECT_TRUE(shown.starts_with("Tickwell \u25cf\n     Status: \\x1b]0;owned\\x07\n")) << shown;
    EXPECT_TRUE(
        shown.ends_with("  3. Quit\nNo menu item \"x\"\nType a number and press Enter; Enter alone "
                        "shows this menu again.\n"))
        << shown;
}

TEST(ConsoleText, ChoicesAndAnswersAreReadFromTypedLines) {
    const struct {
        const char* line;
        std::optional<std::size_t> choice;
    } choices[] = {{"1", 0},
                   {" 3 ", 2},
                   {"0", std::nullopt},
                   {"4", std::nullopt},
                   {"", std::nullopt},
                   {"+1", std::nullopt},
                   {"1x", std::nullopt},
                   {"99999999999999999999999", std::nullopt}};
    for (const auto& c : choices) EXPECT_EQ(parse_choice(c.line, 3), c.choice) << c.line;

    Alert two{"Remove Excel Add-in", "Remove?", "Remove", "Cancel"};
    EXPECT_EQ(parse_alert_answer("1", two), 1);
    EXPECT_EQ(parse_alert_answer("2", two), 0);
    EXPECT_EQ(parse_alert_answer("yes", two), std::nullopt);
    Alert one;
    one.title = "Active Symbols";
    EXPECT_EQ(parse_alert_answer("", one), 1);
    EXPECT_EQ(render_alert(two),
              "== Remove Excel Add-in ==\nRemove?\n  1. Remove\n  2. Cancel\n"
              "Type 1 or 2 and press Enter.\n");
    EXPECT_EQ(render_alert(one), "== Active Symbols ==\n\n  1. OK\nPress Enter.\n");
}

// What the console says to a typed line that names no item or no button: the line, cut short
// when it is long (never inside a character), and what to type instead.
TEST(ConsoleText, WrongLinesAreRepeatedShortlyWithWhatToType) {
    const Alert two{"Remove Excel Add-in", "Remove?", "Remove", "Cancel"};
    const std::string paste(4095, 'A');
    std::string accented;
    for (int i = 0; i < 50; ++i) accented += "\u00e9";
    const struct {
        std::string said;
        std::string expected;
    } cases[] = {
        {unknown_choice_note(" 9 ", 8), "No menu item \"9\": type a number from 1 to 8."},
        {unknown_choice_note(paste, 8),
         "No menu item \"" + paste.substr(0, 40) + "\u2026\": type a number from 1 to 8."},
        {unknown_choice_note(accented, 8),
         "No menu item \"" + accented.substr(0, 80) + "\u2026\": type a number from 1 to 8."},
        {alert_answer_hint("maybe", two),
         "No answer \"maybe\": type 1 for Remove or 2 for Cancel, then press Enter.\n"},
        {alert_answer_hint(paste, two), "No answer \"" + paste.substr(0, 40) +
                                            "\u2026\": type 1 for Remove or 2 for Cancel, then "
                                            "press Enter.\n"},
        {alert_answer_hint("  ", two),
         "Please type 1 for Remove or 2 for Cancel, then press Enter.\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.said, c.expected);
}

// The user types at the terminal: a wrong number, an item whose alert waits for its answer
// (a line that is no answer is told what to type), then Quit.
TEST(ConsoleBackend, RunsTypedItemsAndHoldsTheMainThreadDuringAlerts) {
    auto in = std::make_shared<std::istringstream>("9\n1\nmaybe\n2\n2\n");
    std::ostringstream out;
    auto backend = std::make_shared<ConsoleBackend>(in, out);
    std::vector<std::string> events;
    {
        App app("Tickwell", backend);
        auto status = MenuItem::create("Status: \u2014");
        auto ask = MenuItem::create("Remove Excel Add-in\u2026", [&](MenuItem&) {
            app.post([&]() { events.push_back("posted work"); });
            const int answer = app.alert("Remove Excel Add-in", "Remove?", "Remove", "Cancel");
            events.push_back("answer " + std::to_string(answer));
            status->set_label("Status: asked");
        });
        // Quits after the work already queued, which the alert held back.
        auto quit = MenuItem::create("Quit", [&](MenuItem&) { app.post([&]() { app.quit(); }); });
        app.set_menu({status, separator, ask, quit});
        app.run();
    }
    EXPECT_EQ(events, (std::vector<std::string>{"answer 0", "posted work"}));
    const std::string shown = out.str();
    EXPECT_NE(shown.find("No menu item \"9\": type a number from 1 to 2.\n"), std::string::npos);
    const Alert remove{"Remove Excel Add-in", "Remove?", "Remove", "Cancel"};
    EXPECT_NE(shown.find(render_alert(remove) + alert_answer_hint("maybe", remove)),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("     Status: asked\n"), std::string::npos) << shown;
}

TEST(ConsoleBackend, AlertWithoutInputGivesNoConsent) {
    auto in = std::make_shared<std::istringstream>("1\n");
    std::ostringstream out;
    auto backend = std::make_shared<ConsoleBackend>(in, out);
    std::vector<int> answers;
    {
        App app("Tickwell", backend);
        auto install = MenuItem::create("Install", [&](MenuItem&) {
            answers.push_back(app.alert("Install Excel Add-in", "Install?", "Install", "Later"));
            answers.push_back(app.alert("Restart Local Server", "Local server restarted."));
            app.quit();
        });
        app.set_menu({install});
        app.run();
    }
    EXPECT_EQ(answers, (std::vector<int>{0, 1}));
}

// What an action writes to standard error (a file it cannot show, with no desktop opener)
// comes before the alert and the menu that follow it on the terminal they share.
TEST(ConsoleBackend, AnActionsStandardErrorLinesComeBeforeWhatFollowsIt) {
    auto in = std::make_shared<std::istringstream>("1\n\n");
    ::testing::internal::CaptureStderr();
    {
        App app("Tickwell", std::make_shared<ConsoleBackend>(in, std::cerr));
        auto export_item = MenuItem::create("Export Diagnostics\u2026", [&](MenuItem&) {
            standard_error::write("Tickwell: cannot show d.json: xdg-open is not installed\n");
            app.alert("Diagnostics Exported", "d.json");
            standard_error::write("Tickwell: a line after the alert\n");
            app.post([&]() { app.quit(); });  // after the menu that follows the choice
        });
        app.set_menu({export_item});
        app.run();
    }
    const std::string shown = tickwell::testing::captured_stderr();
    const auto cannot_show = shown.find("cannot show d.json");
    const auto alert = shown.find("== Diagnostics Exported ==");
    const auto after_alert = shown.find("a line after the alert");
    const auto menu_after = shown.find("Type a number", alert);
    ASSERT_NE(menu_after, std::string::npos) << shown;
    EXPECT_LT(cannot_show, alert) << shown;
    EXPECT_LT(after_alert, menu_after) << shown;
}

// The menu is drawn when the main loop starts, on an empty line, after a chosen item and after
// an alert of the application's own; a new title is one line; status lines that change (the
// uptime, every 2 seconds) draw nothing, so nothing typed or logged meanwhile is wiped. The
// test runs the handlers of typed lines itself, one at a time.
TEST(ConsoleBackend, DrawsTheMenuWhenAskedAndATitleChangeAsOneLine) {
    auto in = std::make_shared<std::istringstream>("\n1\n2\n");
    std::ostringstream out;
    auto backend = std::make_shared<ConsoleBackend>(in, out);
    App app("Tickwell", backend);
    auto uptime = MenuItem::create("Uptime: 0s");
    int reconnects = 0;
    app.set_menu(
        {uptime, separator, MenuItem::create("Reconnect", [&](MenuItem&) { ++reconnects; })});
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
    backend->start(app, [&](std::function<void()> work) {
        const std::lock_guard lock(mutex);
        posted.push_back(std::move(work));
        return true;
    });
    const auto handler = [&](std::size_t index) {
        const std::lock_guard lock(mutex);
        return posted.at(index);
    };
    ASSERT_TRUE(testing::eventually([&] {
        const std::lock_guard lock(mutex);
        return posted.size() == 4;  // three lines and the end of input
    }));
    const auto menu = [&] { return "\n" + render_menu(app.view()); };

    backend->show(app.view());
    std::string expected = menu();
    EXPECT_EQ(out.str(), expected);
    uptime->set_label("Uptime: 2s");
    backend->show(app.view());
    app.set_title("Tickwell \u25cf");
    backend->show(app.view());
    backend->show(app.view());
    expected += "Tickwell \u25cf\n";
    EXPECT_EQ(out.str(), expected);

    handler(0)();  // Enter on an empty line
    expected += menu();
    EXPECT_EQ(out.str(), expected);
    uptime->set_label("Uptime: 4s");
    backend->show(app.view());
    EXPECT_EQ(out.str(), expected);
    handler(1)();  // "1": the item, then the menu with the status lines as they are now
    EXPECT_EQ(reconnects, 1);
    expected += menu();
    EXPECT_EQ(out.str(), expected);
    EXPECT_NE(expected.find("     Uptime: 4s\n"), std::string::npos);

    const Alert offer{"Install Excel Add-in", "Install?", "Install", "Later"};
    EXPECT_EQ(backend->alert(offer), 0);  // answered by "2"
    expected += "\n" + render_alert(offer);
    EXPECT_EQ(out.str(), expected);
    handler(4)();  // once the main thread is free
    expected += menu();
    EXPECT_EQ(out.str(), expected);
}

// The handlers that the backend's reading thread posts, run by the test one at a time.
class PostedWork {
public:
    MainThreadPoster poster() {
        return [this](std::function<void()> work) {
            const std::lock_guard lock(_mutex);
            _posted.push_back(std::move(work));
            return true;
        };
    }
    bool wait_for(std::size_t count) {
        return testing::eventually([&] {
            const std::lock_guard lock(_mutex);
            return _posted.size() == count;
        });
    }
    void run(std::size_t index) {
        std::function<void()> work;
        {
            const std::lock_guard lock(_mutex);
            work = _posted.at(index);
        }
        work();
    }

private:
    std::mutex _mutex;
    std::vector<std::function<void()>> _posted;
};

// A pseudo-terminal: the test types on its master side, the backend reads the other.
struct PseudoTerminal {
    PseudoTerminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~PseudoTerminal() {
        hang_up();
        if (terminal >= 0) ::close(terminal);
    }
    bool type(std::string_view keys) const {
        return ::write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    void hang_up() {
        if (master >= 0) ::close(master);
        master = -1;
    }

    int master = -1;
    int terminal = -1;
};

// At a terminal, Ctrl-D at the menu is answered with one line and the menu reads on; at an
// open alert it is the answer that needs no consent. Once the terminal hangs up, the input
// has ended for good.
TEST(ConsoleBackend, CtrlDAtATerminalDoesNotEndTheInput) {
    PseudoTerminal pty;
    ASSERT_GE(pty.terminal, 0);
    auto input = std::make_shared<TerminalInput>(pty.terminal);
    std::ostringstream out;
    auto backend = std::make_shared<ConsoleBackend>(
        input, out, [input]() { return input->reads_on_after_end(); });
    App app("Tickwell", backend);
    int reconnects = 0;
    app.set_menu({MenuItem::create("Reconnect", [&](MenuItem&) { ++reconnects; })});
    PostedWork posted;
    backend->start(app, posted.poster());
    backend->show(app.view());

    ASSERT_TRUE(pty.type("\x04"));
    ASSERT_TRUE(posted.wait_for(1));
    std::string expected =
        out.str() + "Ctrl-D does not quit Tickwell: choose Quit, or press Ctrl-C.\n";
    posted.run(0);
    EXPECT_EQ(out.str(), expected);

    ASSERT_TRUE(pty.type("1\n"));
    ASSERT_TRUE(posted.wait_for(2));
    posted.run(1);
    EXPECT_EQ(reconnects, 1);

    ASSERT_TRUE(pty.type("\x04\x04"));
    EXPECT_EQ(backend->alert({"Install Excel Add-in", "Install?", "Install", "Later"}), 0);
    Alert one_button;
    one_button.title = "Active Symbols";
    EXPECT_EQ(backend->alert(one_button), 1);
    ASSERT_TRUE(posted.wait_for(5));  // two ends of input and the menu after the alerts

    pty.hang_up();
    ASSERT_TRUE(posted.wait_for(6));
    posted.run(5);
    EXPECT_TRUE(
        out.str().ends_with("Input has ended: the menu cannot be used here any more.\n"
                            "Type a number and press Enter; Enter alone shows this menu again.\n"))
        << out.str();
}

// An application whose status line is brought up to date when the menu opens.
class LiveStatusApp final : public App {
public:
    using App::App;
    std::string state = "starting";
    std::shared_ptr<MenuItem> status = MenuItem::create("Status: \u2014");

protected:
    void _menu_will_open() override { status->set_label("Status: " + state); }
};

// Each drawing of the menu shows the state of that moment: the first one, one on an empty
// line, and the one after an alert, which held the main thread while the state changed.
TEST(ConsoleBackend, TheMenuShowsTheStateOfTheMomentItIsDrawn) {
    auto in = std::make_shared<std::istringstream>("\n");
    std::ostringstream out;
    auto backend = std::make_shared<ConsoleBackend>(in, out);
    LiveStatusApp app("Tickwell", backend);
    app.set_menu({app.status, separator, MenuItem::create("Quit", [](MenuItem&) {})});
    PostedWork posted;
    backend->start(app, posted.poster());
    ASSERT_TRUE(posted.wait_for(2));  // the line and the end of input

    backend->show(app.view());  // the first drawing, when the main loop starts
    EXPECT_EQ(out.str(), "\n" + render_menu(app.view()));
    EXPECT_NE(out.str().find("     Status: starting\n"), std::string::npos) << out.str();

    app.state = "connected";
    posted.run(0);  // Enter on an empty line
    EXPECT_TRUE(
        out.str().ends_with("     Status: connected\n     ---\n  1. Quit\n"
                            "Type a number and press Enter; Enter alone shows this menu "
                            "again.\n"))
        << out.str();

    Alert one_button;
    one_button.title = "Restart Local Server";
    backend->alert(one_button);
    app.state = "reconnecting";
    ASSERT_TRUE(posted.wait_for(3));
    posted.run(2);  // the menu after the alert
    EXPECT_TRUE(out.str().ends_with("\n" + render_menu(app.view()))) << out.str();
    EXPECT_NE(out.str().find("     Status: reconnecting\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tickwell::ui
