/*
 * Drives the menu bar through a headless backend and checks its labels, alerts, log lines, files
 * and calls to the provider. The fixture's tests build the stack, usually start the main loop
 * through the driver, click entries by label and then read what was shown; answers to alerts are
 * scripted before the step that raises them. The clock, the file opener and the provider are
 * shared with the menu bar, so a test can change or inspect them while it runs. Effects of
 * Reconnect are polled for, as they need not be there when the click returns.
 */
#include "menubar/menubar.hpp"
#include "menubar/menubar_stack.hpp"
#include "menubar/menubar_test_access.hpp"

#include "server/addin_manifest.hpp"
#include "server/local_setup.hpp"
#include "server/tickwell_server.hpp"
#include "support/eventually.hpp"
#include "support/fake_provider.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_folder.hpp"
#include "ui/headless_backend.hpp"
#include "ui/headless_driver.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <thread>

namespace tickwell::menubar {
namespace {

namespace fs = std::filesystem;
using testing::FakeProvider;
using Op = FakeProvider::Op;
using Access = TickwellMenuBarTestAccess;

constexpr const char* MANIFEST =
    "<OfficeApp xmlns=\"http://schemas.microsoft.com/office/appforoffice/1.1\">"
    "<Id>tickwell-addin</Id><Version>1.0.0.0</Version></OfficeApp>";

// Notes each request instead of opening anything. The verb comes first in the string, so one
// comparison of the list checks the kind, the path, the order and that nothing else was asked for.
class RecordingOpener final : public ui::FileOpener {
public:
    void reveal(const fs::path& file) override { calls.push_back("reveal " + file.string()); }
    void open(const fs::path& file) override { calls.push_back("open " + file.string()); }
    std::vector<std::string> calls;
};

class MenuBarTest : public MenuBarStack {
protected:
    // The diagnostics test compares an exact date in a file name and in a record, so the time zone
    // must not depend on the machine. tzset makes the C library take up the changed variable.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    // Without the manifest the resource folder has nothing to install, which is how the install
    // failure is brought about. The server and the menu bar get the same clock, so advancing it
    // moves both.
    void build(bool with_manifest = true) {
        if (with_manifest) bundle_.write("manifest.xml", MANIFEST);
        build_stack(TickwellMenuBar::Options{nullptr, clock_, opener_}, clock_);
    }

    // Starts the main loop with the add-in already installed, so no offer is shown.
    void start_installed() {
        // The order matters: build() writes the manifest that the install needs, and the install
        // must be done before the start, which would otherwise show the offer. The tests that
        // compare whole lists of alerts rely on starting with none.
        build();
        server::local_setup::install_excel_addin(bundle_.path());
        driver_->start();
    }

    std::string label(std::size_t index) const { return driver_->labels().at(index); }
    std::vector<ui::ShownAlert> alerts() const { return driver_->alerts(); }
    // The messages of the alerts shown so far, each of which must carry `title`.
    std::vector<std::string> alert_messages(const std::string& title) const {
        // A wrong title is recorded as a failure and the loop goes on; the fatal ASSERT macros
        // cannot be used in a function that returns a value.
        std::vector<std::string> messages;
        for (const auto& shown : alerts()) {
            EXPECT_EQ(shown.alert.title, title);
            messages.push_back(shown.alert.message);
        }
        return messages;
    }

    std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
    std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
};

TEST_F(MenuBarTest, MenuStartsWithItsEntriesAndNoTitle) {
    // The main loop is not started here, so the connection and server lines still hold their
    // dashes. The order of this list also fixes the indexes given to label(): 0 for the
    // connection, 1 for symbols, 3 for the server and 4 for uptime.
    build();
    const std::vector<std::string> expected = {"Status: \u2014",
                                               "Symbols: 0",
                                               "Excel clients: 0",
                                               "Local server: \u2014",
                                               "Uptime: 0s",
                                               "---",
                                               "Reconnect",
                                               "Restart Local Server",
                                               "---",
                                               "Install / Repair Excel Add-in\u2026",
                                               "Remove Excel Add-in\u2026",
                                               "---",
                                               "Show Active Symbols\u2026",
                                               "Export Diagnostics\u2026",
                                               "Open Log\u2026",
                                               "---",
                                               "Quit"};
    EXPECT_EQ(driver_->labels(), expected);
    EXPECT_FALSE(driver_->title().has_value());
    EXPECT_THROW(driver_->click("Symbols: 0"), RuntimeError);  // status lines cannot be chosen
}

TEST_F(MenuBarTest, TitleAndStatusLinesFollowServerAndConnection) {
    start_installed();
    EXPECT_EQ(driver_->title(), "Tickwell \u2014");
    EXPECT_EQ(label(0), "IB Gateway: Disconnected (Port: 7496, Client ID: 1)");
    EXPECT_EQ(label(3), "Local server: HTTP on 127.0.0.1:5005");

    provider_.set_connected(true);
    provider_.set_subscribed_symbols({"AAPL", "MSFT"});
    // Just under a minute, to show that uptime is cut to whole seconds: 59.9 gives "59s", where
    // rounding would give "1m 0s".
    clock_->advance(59.9);
    Access::refresh(*menubar_);
    EXPECT_EQ(driver_->title(), "Tickwell \u2014");  // a stopped server wins over the connection
    EXPECT_EQ(label(0), "IB Gateway: Connected on Port: 7496 as Client ID: 1");
    EXPECT_EQ(label(1), "Symbols: 2");
    EXPECT_EQ(label(4), "Uptime: 59s");

    // A notice given on the main thread changes the title at once, while a change in the provider
    // shows only after a refresh. The filled circle stands for running and connected, the open one
    // for running without a connection.
    menubar_->notify_server_running();
    EXPECT_EQ(driver_->title(), "Tickwell \u25cf");
    provider_.set_connected(false);
    Access::refresh(*menubar_);
    EXPECT_EQ(driver_->title(), "Tickwell \u25cb");
    menubar_->notify_server_stopped();
    EXPECT_EQ(driver_->title(), "Tickwell \u2014");
}

TEST_F(MenuBarTest, NoticesFromOtherThreadsApplyOnTheMainThreadInOrder) {
    start_installed();
    // The thread is joined before the first check, so all three notices have been given by then
    // and an unchanged title cannot be a matter of timing. Applied in order they end with
    // "running"; as the provider is not connected, that gives the open circle.
    std::thread([this]() {
        menubar_->notify_server_running();
        menubar_->notify_server_stopped();
        menubar_->notify_server_running();
    }).join();
    EXPECT_EQ(driver_->title(), "Tickwell \u2014");  // nothing changes off the main thread
    driver_->run_posted();
    EXPECT_EQ(driver_->title(), "Tickwell \u25cb");
}

TEST(MenuBarUptime, LabelsAtTheBoundaries) {
    // Smaller units stay visible at zero once a larger one is shown, as in 3600 giving "1h 0m 0s".
    // Hours are not carried into days: 90061 is 25 * 3600 + 60 + 1, hence "25h 1m 1s".
    const std::pair<long long, const char*> cases[] = {
        {0, "0s"},          {5, "5s"},          {59, "59s"},          {60, "1m 0s"},
        {61, "1m 1s"},      {125, "2m 5s"},     {3599, "59m 59s"},    {3600, "1h 0m 0s"},
        {3661, "1h 1m 1s"}, {3725, "1h 2m 5s"}, {86400, "24h 0m 0s"}, {90061, "25h 1m 1s"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(Access::uptime_label(seconds), text) << seconds;
    }
}

TEST_F(MenuBarTest, ReconnectDisconnectsOnlyWhenConnected) {
    start_installed();
    provider_.set_connected(true);
    driver_->click("Reconnect");
    // Being connected is not enough to wait for, as that already holds before the disconnect; the
    // count of two calls shows that both steps were made.
    ASSERT_TRUE(testing::eventually(
        [&] { return provider_.calls().size() == 2 && provider_.is_connected(); }));
    EXPECT_EQ(provider_.call_descriptions(), (std::vector<std::string>{"disconnect", "connect"}));

    // Cleared so that the next list of calls belongs to the second click alone.
    provider_.clear_calls();
    provider_.set_connected(false);
    provider_.set_outcome(Op::connect, FakeProvider::Outcome::error("no broker"));
    // The capture must exist before the click, or the warning could be logged before anything
    // listens for it. This failure goes to the log and raises no alert.
    testing::LogCapture log;
    driver_->click("Reconnect");
    ASSERT_TRUE(log.wait_for("WARNING   menubar  Reconnect failed: no broker\n"));
    EXPECT_EQ(provider_.call_descriptions(), std::vector<std::string>{"connect"});
    EXPECT_TRUE(alerts().empty());
}

TEST_F(MenuBarTest, RestartReportsTheHookOutcome) {
    start_installed();
    // The first click comes before any callback is set, and it is reported like a callback that
    // returns false. The three clicks therefore give failure, success, failure.
    driver_->click("Restart Local Server");
    menubar_->set_server_callbacks([] { return true; }, [] {});
    driver_->click("Restart Local Server");
    menubar_->set_server_callbacks([] { return false; }, [] {});
    driver_->click("Restart Local Server");
    const std::string failed = "Could not restart local server. See the log for details.";
    EXPECT_EQ(alert_messages("Restart Local Server"),
              (std::vector<std::string>{failed, "Local server restarted.", failed}));
}

TEST_F(MenuBarTest, ActiveSymbolsAreSortedByCharacterCode) {
    start_installed();
    driver_->click("Show Active Symbols\u2026");
    // Capitals have lower codes than small letters, so "IBM" comes before "msft"; an order that
    // ignores case would give the same here only because of these names, but the list is also
    // given unsorted.
    provider_.set_subscribed_symbols({"msft", "IBM", "AAPL"});
    driver_->click("Show Active Symbols\u2026");
    EXPECT_EQ(alert_messages("Active Symbols"),
              (std::vector<std::string>{"(none)", "AAPL\nIBM\nmsft"}));
}

TEST_F(MenuBarTest, OpenLogAndQuit) {
    start_installed();
    driver_->click("Open Log\u2026");
    EXPECT_EQ(opener_->calls,
              std::vector<std::string>{"open " + server::local_setup::log_path().string()});

    std::vector<std::string> order;
    menubar_->set_keeper_stop([&] { order.push_back("keeper stop"); });
    // The provider records its calls itself, so the stop callback copies them at the moment it
    // runs. "disconnect" in the list before "stop" shows that the provider was told to disconnect
    // before the server was stopped.
    menubar_->set_server_callbacks([] { return true; },
                                   [&] {
                                       for (const auto& call : provider_.call_descriptions())
                                           order.push_back(call);
                                       order.push_back("stop");
                                   });
    driver_->click("Quit");
    EXPECT_EQ(order, (std::vector<std::string>{"keeper stop", "disconnect", "stop"}));
    EXPECT_FALSE(menubar_->post([] {}));  // the application has quit
}

TEST_F(MenuBarTest, QuitDoesNotWaitLongForAHangingDisconnect) {
    build();
    // Replaces the menu bar that build() made, to set short waits. The driver still belongs to the
    // replaced one, so this test calls Quit through Access and leaves the driver alone.
    menubar_ = std::make_unique<TickwellMenuBar>(
        provider_, *server_, bundle_.path(),
        TickwellMenuBar::Options{backend_, clock_, opener_, std::chrono::milliseconds(2000),
                                 std::chrono::milliseconds(1000), std::chrono::milliseconds(100)});
    provider_.set_connected(true);
    // The disconnect now hangs until release() below. Quit has to return and call the stop
    // callback while it still hangs; releasing it earlier would leave nothing to test.
    provider_.set_outcome(Op::disconnect, FakeProvider::Outcome::wait());
    bool stopped = false;
    menubar_->set_server_callbacks([] { return true; }, [&] { stopped = true; });
    Access::quit(*menubar_);
    EXPECT_TRUE(stopped);
    provider_.release(Op::disconnect);
    // The worker goes on with the disconnect after Quit; the provider outlives it here.
    EXPECT_TRUE(testing::eventually([&] { return !provider_.is_connected(); }));
}

TEST_F(MenuBarTest, FirstRunOfferIsShownOnceAndInstallsOnConsent) {
    build();
    driver_->script_answers({0});  // "Later"
    driver_->start();
    // The offer has been answered by now; firing the timers must not bring up a second one, which
    // the count of one alert checks.
    driver_->fire_timers();
    auto shown = alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].alert.title, "Install Excel Add-in");
    EXPECT_EQ(shown[0].alert.default_button, "Install");
    EXPECT_EQ(shown[0].alert.alternative_button, "Later");
    EXPECT_FALSE(server::local_setup::excel_addin_status(bundle_.path())["installed"]);

    Access::prompt_install_excel_addin_if_needed(*menubar_);  // considered once per run
    EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(MenuBarTest, AddinInstallRepairAndRemove) {
    build();
    // Answer 1 is the default button and 0 the alternative one. It has to be scripted before
    // start(), which shows the offer.
    driver_->script_answers({1});  // the offer: "Install"
    driver_->start();
    const fs::path installed =
        server::local_setup::detail::_installed_manifest_path(bundle_.path());
    auto shown = alerts();
    // The offer itself and then the outcome of the install.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].alert.title, "Install Excel Add-in");
    EXPECT_EQ(shown[1].alert.message, "Excel add-in manifest is installed at:\n" +
                                          installed.string() + "\n\nRestart Excel to load it.");

    driver_->click("Install / Repair Excel Add-in\u2026");
    EXPECT_EQ(alerts().back().alert.title, "Install / Repair Excel Add-in");
    EXPECT_EQ(alerts().back().alert.message, shown[1].alert.message);

    // Declining the confirmation keeps the manifest and shows no outcome, so only one alert is
    // added to the three before it: the offer, the first outcome and the repair.
    driver_->script_answers({0});
    driver_->click("Remove Excel Add-in\u2026");
    EXPECT_TRUE(fs::exists(installed));
    EXPECT_EQ(alerts().size(), 4u);

    // Two removals with two alerts each bring the count from 4 to 8. The confirmations are at
    // indexes 4 and 6, the outcomes at 5 and 7; the second removal finds no manifest and says so
    // without failing.
    driver_->script_answers({1, 1, 1, 1});  // each confirmation and each outcome
    driver_->click("Remove Excel Add-in\u2026");
    driver_->click("Remove Excel Add-in\u2026");
    shown = alerts();
    ASSERT_EQ(shown.size(), 8u);
    EXPECT_EQ(shown[5].alert.message, "Excel add-in manifest removed.");
    EXPECT_EQ(shown[7].alert.message, "Excel add-in manifest was already absent.");
    EXPECT_FALSE(fs::exists(installed));
}

TEST_F(MenuBarTest, InstallFailureShowsTheErrorText) {
    // The offer is made even though the manifest is missing; the lack shows only when the install
    // is tried, as the second alert.
    build(false);
    driver_->script_answers({1});
    driver_->start();
    const auto shown = alerts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].alert.message,
              "Could not install Excel add-in:\nmanifest.xml not found at " +
                  (bundle_.path() / "manifest.xml").string() + "\n\nSee the log for details.");
}

TEST_F(MenuBarTest, DiagnosticsExportWritesSortedAsciiJsonPrivately) {
    start_installed();
    // A quarter of a second has an exact binary form, so the record's fraction can be compared as
    // ".250000". The file name carries whole seconds only.
    clock_->set_wall(1'700'000'000.25);  // 2023-11-14 22:13:20.25 UTC
    // The two escaped bytes are the UTF-8 form of U+00E9. The first is above every ASCII code, so
    // this symbol sorts after "AAPL" although it is given first.
    provider_.set_subscribed_symbols({"\xc3\xa9TF", "AAPL"});
    provider_.set_diagnostics(Json{{"last_tick_ts", nullptr}});

    driver_->click("Export Diagnostics\u2026");
    const fs::path folder = home_.path() / "Library/Application Support/Tickwell/diagnostics";
    const fs::path file = folder / "tickwell-diagnostics-20231114-221320.json";
    ASSERT_TRUE(fs::exists(file));
    const std::string text = testing::read_file(file);
    EXPECT_NE(text.back(), '\n');
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    // Sorted keys put "excel_addin" before "exported_at", as "c" comes before "p"; the text also
    // fixes the indent at two spaces.
    EXPECT_EQ(text.substr(0, 18), "{\n  \"excel_addin\":");
    const Json record = Json::parse(text);
    EXPECT_EQ(record["exported_at"], "2023-11-14T22:13:20.250000");
    EXPECT_EQ(record["provider"]["symbols"], (Json{"AAPL", "\xc3\xa9TF"}));
    EXPECT_EQ(record["provider"]["symbol_count"], 2);
    EXPECT_EQ(record["server"]["client_count"], 0);
    EXPECT_EQ(record["server"]["market_batch_min_interval_ms"], 150);
    EXPECT_TRUE(record["excel_addin"]["current"]);
    EXPECT_NE(text.find("\\u00e9TF"), std::string::npos);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits. The file must be readable and
    // writable by its owner alone, and the folder open to its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(opener_->calls, std::vector<std::string>{"reveal " + file.string()});
    EXPECT_EQ(alerts().back().alert.title, "Diagnostics Exported");
    EXPECT_EQ(alerts().back().alert.message, file.string());
}

}  // namespace
}  // namespace tickwell::menubar
