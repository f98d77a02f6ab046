#include "ui/console_backend.hpp"

#include "ui/app.hpp"
#include "ui/console_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tickwell::ui {
namespace {

View sample_view() {
    View view;
    view.name = "Tickwell";
    view.menu = {{false, "Status: \u2014", false},
                 {true, "", false},
                 {false, "Reconnect", true},
                 {false, "Show Active Symbols\u2026", true},
                 {true, "", false},
                 {false, "Quit", true}};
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
              "Type a number and press Enter: ");

    view.title = "Tickwell \u25cf";
    view.menu[0].label = "Status: \x1b]0;owned\x07";
    const std::string shown = render_menu(view, "No menu item \"x\"");
    EXPECT_TRUE(shown.starts_with("Tickwell \u25cf\n     Status: \\x1b]0;owned\\x07\n")) << shown;
    EXPECT_TRUE(shown.ends_with("  3. Quit\nNo menu item \"x\"\nType a number and press Enter: "))
        << shown;
}

TEST(ConsoleText, ChoicesAndAnswersAreReadFromTypedLines) {
    const struct {
        const char* line;
        std::optional<std::size_t> choice;
    } choices[] = {{"1", 0},  {" 3 ", 2},   {"0", std::nullopt}, {"4", std::nullopt},
                   {"", std::nullopt}, {"+1", std::nullopt}, {"1x", std::nullopt},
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
              "Type 1 or 2 and press Enter: ");
    EXPECT_EQ(render_alert(one), "== Active Symbols ==\n\n  1. OK\nPress Enter: ");
}

// The user types at the terminal: a wrong number, an item whose alert waits for its answer
// (a line that is no answer is asked again), then Quit.
TEST(ConsoleBackend, RunsTypedItemsAndHoldsTheMainThreadDuringAlerts) {
    std::istringstream in("9\n1\nmaybe\n2\n2\n");
    std::ostringstream out;
    auto backend = std::make_shared<ConsoleBackend>(in, out, false);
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
    const std::string prompt = render_alert({"Remove Excel Add-in", "Remove?", "Remove", "Cancel"});
    const auto first_prompt = shown.find(prompt);
    ASSERT_NE(first_prompt, std::string::npos) << shown;
    EXPECT_NE(shown.find(prompt, first_prompt + prompt.size()), std::string::npos) << shown;
    EXPECT_NE(shown.find("     Status: asked\n"), std::string::npos) << shown;
}

TEST(ConsoleBackend, AlertWithoutInputGivesNoConsent) {
    std::istringstream in("1\n");
    std::ostringstream out;
    auto backend = std::make_shared<ConsoleBackend>(in, out, false);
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

}  // namespace
}  // namespace tickwell::ui
