#include "server/http/message_turns.hpp"

#include "server/http/app.hpp"
#include "server/http/websocket.hpp"
#include "serving_thread.hpp"
#include "support/eventually.hpp"
#include "support/ws_test_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tickwell::server::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server::testing::ServingThread;
using server::testing::test_server_options;
using tickwell::testing::eventually;
using tickwell::testing::WsTestClient;

// Each large message's handling posts a small piece of other work when its turn comes: that
// work runs before the next large message's turn, not after all of them.
TEST(MessageTurns, EachTurnLetsWhatWasReadyRunBeforeTheNext) {
    asio::io_context context;
    const auto turns = std::make_shared<MessageTurns>(context.get_executor());
    std::vector<std::string> order;
    for (const std::string name : {"first", "second", "third"}) {
        asio::co_spawn(
            context,
            [&, name]() -> asio::awaitable<void> {
                co_await turns->take();
                order.push_back(name);
                asio::post(context, [&, name] { order.push_back("after " + name); });
            },
            asio::detached);
    }
    context.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "after first", "second", "after second",
                                               "third", "after third"}));
}

// Handlers that ask for their next message all in one step of the server loop, when the test
// starts them, each for a message over the large-message line: all but the first wait for
// their turn. The second turn holds the loop until the test lets it go on.
struct WaitingForTurns {
    std::mutex mutex;
    std::vector<std::string> events;  // "turn <connection>", "end <connection>"
    std::atomic<int> turns_taken = 0;
    std::atomic<bool> second_turn_taken = false;
    std::atomic<bool> go_on = false;
    // Server loop only: what starts each handler, by connection.
    std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> starts;

    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> list() {
        std::lock_guard lock(mutex);
        return events;
    }
};

std::shared_ptr<App> turns_app(WaitingForTurns& turns) {
    auto app = std::make_shared<App>("Test");
    app->add_websocket_route(
        "/ws", [&turns](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
            co_await ws->accept();
            const std::string id = std::to_string(ws->id());
            auto start = std::make_shared<asio::steady_timer>(
                co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            turns.starts[ws->id()] = start;
            // The timers go with their handlers, before the server's loop.
            struct Forget {
                WaitingForTurns& turns;
                std::uint64_t id;
                ~Forget() { turns.starts.erase(id); }
            } forget{turns, ws->id()};
            try {
                co_await ws->receive();  // below the line: no turn
                co_await ws->send("ready");
                boost::system::error_code started;
                co_await start->async_wait(asio::redirect_error(asio::use_awaitable, started));
                co_await ws->receive();
                turns.add("turn " + id);
                if (++turns.turns_taken == 2) {
                    turns.second_turn_taken = true;
                    while (!turns.go_on) std::this_thread::sleep_for(1ms);
                }
            } catch (const std::exception&) {
                turns.add("end " + id);
            }
        });
    return app;
}

// A message that waits for its turn leaves the line as soon as its connection ends, and with
// it the message's bytes; it does not wait until the line reaches it.
TEST(MessageTurns, AClosedConnectionsMessageLeavesTheLineAtOnce) {
    WaitingForTurns turns;
    auto options = test_server_options();
    options.large_message_bytes = 8;
    ServingThread serving(turns_app(turns), options);
    struct GoOnAtTheEnd {
        WaitingForTurns& turns;
        ~GoOnAtTheEnd() { turns.go_on = true; }
    } go_on_at_the_end{turns};
    WsTestClient::Options route;
    route.target = "/ws";
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<WsTestClient>(serving.port(), route));
        clients.back()->send_text("hi");
        clients.back()->send_text("a large message");
        ASSERT_EQ(clients.back()->receive(), "ready");
    }
    serving.server().loop()->post([&turns] {
        for (const auto& [id, start] : turns.starts) start->cancel();
    });
    ASSERT_TRUE(eventually([&] { return turns.second_turn_taken.load(); }));
    clients.back().reset();  // the last in line goes
    turns.go_on = true;

    ASSERT_TRUE(eventually([&] { return turns.list().size() == 6; }));
    const auto events = turns.list();
    const auto at = [&](const std::string& event) {
        return std::find(events.begin(), events.end(), event) - events.begin();
    };
    EXPECT_LT(at("end 6"), at("turn 5")) << ::testing::PrintToString(events);
}

}  // namespace
}  // namespace tickwell::server::http
