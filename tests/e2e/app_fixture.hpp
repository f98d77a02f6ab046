#pragma once

#include "e2e/child_process.hpp"
#include "e2e/stream_reading.hpp"
#include "support/temp_folder.hpp"
#include "support/ws_test_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tickwell::testing {

// The product's fixed ports: the local server's and the workstation's API.
inline constexpr unsigned short APP_PORT = 5005;
inline constexpr unsigned short WORKSTATION_PORT = 7496;

// Whether a program accepts connections on the loopback port `port`.
bool someone_listens(unsigned short port);

// The real programs: tws-sim listening as the workstation, and tickwell, run with a home
// folder of its own, connected to it and serving clients. Both are stopped after the test.
class EndToEndTest : public ::testing::Test {
protected:
    // Starts both programs and waits until tickwell serves and is connected.
    void SetUp() override { start_both({}); }
    void TearDown() override;

    // Starts tws-sim, then tickwell with `app` (its argv, environment and output file are
    // the fixture's), and waits until tickwell serves and is connected.
    void start_both(ChildProcess::Options app);
    // Starts tws-sim on the workstation's port, which must be free, and waits until it
    // listens.
    void start_sim();
    // Starts tickwell with `app` (its argv, environment and output file are the fixture's)
    // and returns at once.
    void start_app(ChildProcess::Options app);

    // A client of /stream, after it has read the greeting that says the broker is connected.
    std::unique_ptr<WsTestClient> connect_client();

    // Sends one control line to tws-sim and returns its answer.
    std::string sim_command(std::string_view command);
    // A number of tws-sim's status line, such as "subscriptions".
    long sim_status(std::string_view name);
    // Waits for a tws-sim output line, from line number `from` on, that begins with `prefix`.
    std::optional<std::string> wait_sim_line(std::string_view prefix,
                                             std::chrono::milliseconds timeout,
                                             std::size_t from = 0);
    // tws-sim's last update of every streamed symbol: its sequence number and send time.
    std::map<std::string, std::pair<double, double>> sim_final_values();

    // /status, parsed.
    Json app_status();
    // Whether /health answers with 200.
    static bool health_answers();
    // Waits until tickwell's log output holds `text`.
    bool wait_app_output(std::string_view text, std::chrono::milliseconds timeout);

    ChildProcess& sim() { return *sim_; }
    ChildProcess& app() { return *app_; }
    const TempFolder& home() const { return home_; }

    // The test ends tickwell itself (Quit), so it need not be running at the end.
    bool app_ends_in_test_ = false;

private:
    void report_outputs();

    TempFolder home_;
    std::unique_ptr<ChildProcess> sim_;
    std::unique_ptr<ChildProcess> app_;
};

}  // namespace tickwell::testing
