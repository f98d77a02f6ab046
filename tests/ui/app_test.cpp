/*
 * Drives an App without a display: the headless backend records what would be shown, and the
 * driver starts the loop, fires timers, clicks items and scripts alert answers. Actions and timer
 * callbacks run on the test's own thread, so results can be checked straight after each driver
 * call. The last test uses the real run() loop instead, which blocks until an action quits.
 */
#include "ui/app.hpp"

#include "support/captured_stderr.hpp"
#include "ui/headless_backend.hpp"
#include "ui/headless_driver.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tickwell::ui {
namespace {

using namespace std::chrono_literals;

class HeadlessAppTest : public ::testing::Test {
protected:
    std::shared_ptr<HeadlessBackend> backend_ = std::make_shared<HeadlessBackend>();
    App app_{"Tickwell", backend_};
    // Declared last of the three because it is built from app_ and backend_, and members are
    // constructed in declaration order.
    HeadlessDriver driver_{app_, *backend_};
    std::vector<std::string> fired_;
};

TEST_F(HeadlessAppTest, TimersFireFirstWhenTheLoopStartsInStartOrder) {
    auto refresh = app_.make_timer([&](Timer&) { fired_.push_back("refresh"); }, 2s);
    auto once = app_.make_timer(
        [&](Timer& timer) {
            fired_.push_back("once");
            // The callback receives its own timer, so it can stop itself without capturing the
            // variable still being initialised.
            timer.stop();
        },
        1s);
    auto later = app_.make_timer([&](Timer&) { fired_.push_back("later"); }, 1s);
    // The start order differs on purpose from the order of creation and from the intervals, so
    // only start order can explain the expected result.
    later->start();
    refresh->start();
    once->start();
    EXPECT_TRUE(fired_.empty());

    driver_.start();
    EXPECT_EQ(fired_, (std::vector<std::string>{"later", "refresh", "once"}));

    fired_.clear();
    driver_.fire_timers();
    later->stop();
    driver_.fire_timers();
    // The first round fires later and refresh, as once has stopped itself; after later stops, the
    // second round fires refresh alone.
    EXPECT_EQ(fired_, (std::vector<std::string>{"later", "refresh", "refresh"}));
}

TEST_F(HeadlessAppTest, MenuItemsRunTheirActionsAndShowNewLabels) {
    auto status = MenuItem::create("Status: \u2014");
    auto reconnect = MenuItem::create("Reconnect", [&](MenuItem& item) {
        // Index 2, because the status line and the separator take places 0 and 1. The action gets
        // the very item that is in the menu, not a copy.
        EXPECT_EQ(&item, app_.menu()[2].item().get());
        status->set_label("Status: connected");
        app_.set_title("Tickwell \u25cf");
    });
    auto broken = MenuItem::create("Broken", [](MenuItem&) { throw std::logic_error("boom"); });
    app_.set_menu({status, separator, reconnect, broken});
    driver_.start();
    // Without set_title the title is unset rather than equal to the application name.
    EXPECT_EQ(driver_.title(), std::nullopt);
    EXPECT_EQ(backend_->shown(), app_.view());

    driver_.click("Reconnect");
    EXPECT_EQ(driver_.title(), "Tickwell \u25cf");
    EXPECT_EQ(driver_.labels(),
              (std::vector<std::string>{"Status: connected", "---", "Reconnect", "Broken"}));
    // The label and title changed inside the action, and the backend already has them without a
    // separate refresh call.
    EXPECT_EQ(backend_->shown(), app_.view());

    // A failing action is reported on standard error; the menu stays usable.
    ::testing::internal::CaptureStderr();
    driver_.click("Broken");
    const std::string err = tickwell::testing::captured_stderr();
    EXPECT_EQ(err, "Tickwell: menu action \"Broken\" failed:\nstd::logic_error: boom\n");
    driver_.click("Reconnect");

    // Status lines cannot be chosen.
    EXPECT_THROW(driver_.click("Status: connected"), RuntimeError);
    EXPECT_THROW(driver_.click("Missing"), RuntimeError);
}

TEST_F(HeadlessAppTest, AlertsTakeScriptedAnswersThenAnswerWithoutConsent) {
    driver_.start();
    // The script covers the first two alerts only. After that, an alert with two buttons answers
    // 0, the choice that agrees to nothing, and an alert with one button answers 1, its only
    // possible answer.
    driver_.script_answers({1, 0});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app_.alert("Install Excel Add-in", "Install it?", "Install", "Later"), 1);
    EXPECT_EQ(app_.alert("Remove Excel Add-in", "Remove it?", "Remove", "Cancel"), 0);
    EXPECT_EQ(app_.alert("Remove Excel Add-in", "Remove it?", "Remove", "Cancel"), 0);
    EXPECT_EQ(app_.alert("Active Symbols", "AAPL\nEVIL\x1b[2J"), 1);
    const std::string err = tickwell::testing::captured_stderr();

    const auto alerts = driver_.alerts();
    ASSERT_EQ(alerts.size(), 4u);
    EXPECT_EQ(alerts[0].alert.default_button, "Install");
    EXPECT_EQ(alerts[0].alert.alternative_button, "Later");
    // The recorded message keeps the raw escape byte, while the text on standard error shows it as
    // \x1b, so that a symbol name cannot drive the terminal.
    EXPECT_EQ(alerts[3].alert.message, "AAPL\nEVIL\x1b[2J");
    EXPECT_EQ(alerts[3].alert.alternative_button, std::nullopt);
    EXPECT_EQ(
        (std::vector<int>{alerts[0].answer, alerts[1].answer, alerts[2].answer, alerts[3].answer}),
        (std::vector<int>{1, 0, 0, 1}));
    EXPECT_EQ(err,
              "== Install Excel Add-in ==\nInstall it?\n-> Install (scripted)\n"
              "== Remove Excel Add-in ==\nRemove it?\n-> Cancel (scripted)\n"
              "== Remove Excel Add-in ==\nRemove it?\n-> Cancel (no display)\n"
              "== Active Symbols ==\nAAPL\nEVIL\\x1b[2J\n-> OK (no display)\n");
}

TEST_F(HeadlessAppTest, WorkPostedFromOtherThreadsRunsInOrderOnTheMainThread) {
    std::vector<int> seen;
    std::thread notifier([&]() {
        EXPECT_FALSE(app_.on_main_thread());
        for (int i = 0; i < 500; ++i) {
            // The index is captured by value because the work runs long after the loop has moved
            // on. The vector needs no lock, as only the main thread touches it.
            app_.post([&, i]() {
                EXPECT_TRUE(app_.on_main_thread());
                seen.push_back(i);
            });
        }
    });
    notifier.join();
    // The thread has been joined, so all 500 posts are queued by now; none may run until the loop
    // starts.
    EXPECT_TRUE(seen.empty());
    driver_.start();
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);

    app_.quit();
    // Once the app has quit, post() returns false, which tells a notifier that its work was not
    // accepted.
    EXPECT_FALSE(app_.post([] {}));
}

// The real main loop: timers repeat on their interval until an action quits.
TEST(AppRun, TimersRepeatUntilQuitAndRunBelongsToTheMainThread) {
    auto backend = std::make_shared<HeadlessBackend>();
    App app("Tickwell", backend);
    std::vector<std::string> fired;
    // An hour's interval means this timer can fire only at loop start during the test.
    auto first = app.make_timer([&](Timer&) { fired.push_back("first"); }, 1h);
    auto fast = app.make_timer(
        [&](Timer&) {
            fired.push_back("fast");
            // Both timers fire at the start, giving two entries, and fast then repeats twice to
            // reach 4. Quitting inside that callback also has to prevent a fifth entry.
            if (fired.size() == 4) app.quit();
        },
        1ms);
    first->start();
    fast->start();

    std::thread other([&]() { EXPECT_THROW(app.run(), RuntimeError); });
    // Joined before the real run, so the refused call cannot overlap with it.
    other.join();
    app.run();
    EXPECT_EQ(fired, (std::vector<std::string>{"first", "fast", "fast", "fast"}));
    EXPECT_TRUE(backend->shown().has_value());
}

}  // namespace
}  // namespace tickwell::ui
