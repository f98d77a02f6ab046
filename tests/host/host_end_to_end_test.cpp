/*
 * Runs the application's host on a second thread of the test process and follows one price from a
 * scripted workstation to a WebSocket client. The test polls over HTTP until the server answers
 * and the workstation is connected, subscribes, and checks the batch. It then quits through the
 * menu bar's own queue and joins the host thread before it reads the log, and ends the process
 * with the test's result as exit code.
 */
#include "app/host.hpp"

#include "common/log.hpp"
#include "menubar/menubar.hpp"
#include "menubar/menubar_test_access.hpp"
#include "support/eventually.hpp"
#include "support/fake_tws_server.hpp"
#include "support/temp_folder.hpp"
#include "support/ws_test_client.hpp"
#include "tws/contract.hpp"
#include "ui/headless_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tickwell::app {
namespace {

using testing::FakeTwsServer;
using MenuBarAccess = menubar::TickwellMenuBarTestAccess;

// Reads frames until one contains `fragment`; the frame, or nothing.
std::optional<std::string> frame_with(testing::WsTestClient& client, const std::string& fragment) {
    // Bounded twice, by 50 frames and by 5 s for each, so a steady stream of other frames cannot
    // keep the test reading for ever.
    for (int i = 0; i < 50; ++i) {
        auto frame = client.receive(std::chrono::seconds(5));
        if (!frame) return std::nullopt;
        if (frame->find(fragment) != std::string::npos) return frame;
    }
    return std::nullopt;
}

// The whole application in this process, against a scripted workstation: a spreadsheet
// client subscribes a stock and receives its batch. The application's threads outlive the
// test, as they outlive start-up in the product, so the test ends the process itself.
TEST(HostEndToEnd, AClientReceivesTheBatchOfAStreamedStock) {
    testing::TempFolder home;
    ::setenv("HOME", home.path().c_str(), 1);

    FakeTwsServer tws;
    tws.answer_contract_details([](const tws::Contract& requested) -> std::vector<tws::Contract> {
        tws::Contract details = requested;
        details.conId = 265598;
        details.localSymbol = requested.symbol;
        details.primaryExchange = "NASDAQ";
        return {details};
    });
    tws.on_message(1, [](const testing::Fields& request, FakeTwsServer& server) {
        // The request's field at index 2 is sent back, which ties the price to the subscription
        // that asked for it.
        server.send({"1", "6", request.at(2), "1", "187.25", "100", "0"});  // bid with its size
    });

    const unsigned short ws_port = testing::free_loopback_port();
    // Atomic because the host's thread stores the pointer and the test's thread loads it.
    std::atomic<menubar::TickwellMenuBar*> menubar{nullptr};
    HostOptions options;
    options.ws_port = ws_port;
    options.ib_port = tws.port();
    options.backend = std::make_shared<ui::HeadlessBackend>();
    options.resource_dir = TICKWELL_SOURCE_RESOURCES;
    options.on_menubar_built = [&](menubar::TickwellMenuBar& built) { menubar = &built; };
    std::thread main_thread([options]() { run_host(options); });

    ASSERT_TRUE(testing::eventually(
        [&] {
            // A request made before the port listens throws; that counts as "not yet", and the
            // poll goes on.
            try {
                return testing::http_request(ws_port, "GET", "/health").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        std::chrono::seconds(20)));
    // A healthy server may not have reached the workstation yet, so the connection is awaited
    // separately. The comparison needs "connected" to be the first key of the body.
    ASSERT_TRUE(testing::eventually(
        [&] {
            return testing::http_request(ws_port, "GET", "/status")
                       .body.rfind("{\"connected\":true", 0) == 0;
        },
        std::chrono::seconds(20)));

    testing::WsTestClient client(ws_port);
    client.send_text(R"({"subscribe": ["AAPL"]})");
    const auto batch = frame_with(client, "187.25");
    ASSERT_TRUE(batch.has_value());
    EXPECT_NE(batch->find("\"AAPL\": {"), std::string::npos) << *batch;

    // Quit is posted so that it runs on the menu bar's thread. The lambda refers to this test's
    // variables, which the join below keeps alive until it has run.
    menubar.load()->post([&] { MenuBarAccess::quit(*menubar.load()); });
    main_thread.join();
    log::flush_all();

    const std::string log_text =
        testing::read_file(home.path() / "Library/Logs/Tickwell/Tickwell.log");
    std::size_t at = 0;
    const std::vector<std::string> expected_lines = {
        "__main__  Tickwell starting \u2026\n",
        "__main__  Local server running without TLS on loopback\n",
        "__main__  Local server ready at http://localhost:" + std::to_string(ws_port) + "\n",
        "__main__  Starting menu bar (main thread)\n"};
    // Each search starts where the last line was found, so the lines must come in this order, with
    // others allowed between them. A missing line leaves `at` unchanged and the rest are still
    // looked for.
    for (const std::string& line : expected_lines) {
        const auto found = log_text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << log_text;
        if (found != std::string::npos) at = found;
    }
    // _Exit runs no destructors or exit handlers and need not flush stdio, so the buffered test
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace tickwell::app
