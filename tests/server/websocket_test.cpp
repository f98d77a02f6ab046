#include "server/http/websocket.hpp"

#include "common/errors.hpp"
#include "common/log_rate.hpp"
#include "server/http/app.hpp"
#include "serving_thread.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/ws_test_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace tickwell::server::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server::testing::ServingThread;
using server::testing::test_server_options;
using tickwell::testing::eventually;
using tickwell::testing::HandshakeRefused;
using tickwell::testing::WsTestClient;

WsTestClient::Options route(tickwell::testing::HeaderList headers = {},
                            int receive_buffer_bytes = 0) {
    WsTestClient::Options options;
    options.target = "/ws";
    options.headers = std::move(headers);
    options.receive_buffer_bytes = receive_buffer_bytes;
    return options;
}

// Starts a message that stays unfinished; the server may close the connection meanwhile.
void start_unfinished(WsTestClient& client, std::size_t bytes) {
    try {
        client.send_text_start(std::string(bytes, 'a'));
    } catch (const tickwell::testing::WebSocketClosed&) {
        // Closed while its message was still arriving.
    }
}

// The connection was still open: the client closes it, and the server answers in kind.
void expect_own_close(WsTestClient& client) {
    EXPECT_TRUE(client.close());
    EXPECT_EQ(client.close_code(), 1000u);
}

// A new client's unfinished message of `bytes` still fits the budget.
void expect_room_for(unsigned short port, std::size_t bytes) {
    WsTestClient client(port, route());
    client.send_text_start(std::string(bytes, 'a'));
    expect_own_close(client);
}

ServerOptions with_budget(std::size_t bytes) {
    auto options = test_server_options();
    options.client_memory_budget = bytes;
    return options;
}

// What the test route's handler saw, read by the test thread.
struct Seen {
    std::mutex mutex;
    std::atomic<int> holding = 0;            // handlers that wait at the gate
    std::atomic<bool> gate_open = false;     // lets them go on
    std::atomic<bool> clean_up_open = true;  // lets the handlers' clean-ups end
    int handlers = 0;
    // "cancelled", "closed: ..." or "error: ..." per connection
    std::vector<std::string> endings;
    std::vector<int> completions;  // order in which concurrent sends resumed

    void add_ending(std::string ending) {
        std::lock_guard lock(mutex);
        endings.push_back(std::move(ending));
    }
    std::vector<std::string> ending_list() {
        std::lock_guard lock(mutex);
        return endings;
    }
};

// Answers "len:<bytes>" to every frame, "burst" with twenty concurrent sends, "flood" with
// large frames until a send fails, "reply:<bytes>" with a frame of that size, and a frame
// that begins with "hold" once the test has opened the gate.
asio::awaitable<void> flood(std::shared_ptr<WebSocket> ws) {
    const auto frame = std::make_shared<const std::string>(1 << 20, 'x');
    for (;;) co_await ws->send(frame);
}

asio::awaitable<void> wait_until(const std::atomic<bool>& open) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!open) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// Waits as a provider that never answers does, until the test opens the gate.
asio::awaitable<void> wait_for_gate(Seen& seen) {
    ++seen.holding;
    co_await wait_until(seen.gate_open);
}

// Opens the gates, so that the handlers can end and the server can stop, however the test
// ends; declared after the ServingThread.
struct OpenGatesAtTheEnd {
    Seen& seen;
    ~OpenGatesAtTheEnd() {
        seen.gate_open = true;
        seen.clean_up_open = true;
    }
};

std::shared_ptr<App> echo_app(Seen& seen) {
    auto app = std::make_shared<App>("Test");
    app->add_websocket_route(
        "/ws", [&seen](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
            {
                std::lock_guard lock(seen.mutex);
                ++seen.handlers;
            }
            co_await ws->accept();
            try {
                for (;;) {
                    const std::string text = co_await ws->receive();
                    if (text == "burst") {
                        const auto executor = co_await asio::this_coro::executor;
                        for (int i = 0; i < 20; ++i) {
                            asio::co_spawn(
                                executor,
                                [ws, i, &seen]() -> asio::awaitable<void> {
                                    co_await ws->send(std::to_string(i));
                                    std::lock_guard lock(seen.mutex);
                                    seen.completions.push_back(i);
                                },
                                asio::detached);
                        }
                    } else if (text == "flood") {
                        co_await flood(ws);
                    } else if (text.starts_with("reply:")) {
                        co_await ws->send(std::string(std::stoul(text.substr(6)), 'r'));
                    } else {
                        if (text.starts_with("hold")) co_await wait_for_gate(seen);
                        co_await ws->send("len:" + std::to_string(text.size()));
                    }
                }
            } catch (const ConnectionClosed& closed) {
                seen.add_ending(std::string("closed: ") + closed.what());
            } catch (const std::exception& error) {
                seen.add_ending(is_cancellation(error) ? std::string("cancelled")
                                                       : std::string("error: ") + error.what());
            }
            // A clean-up that takes its time, as releasing holds at a provider may.
            co_await asio::this_coro::reset_cancellation_state();
            co_await wait_until(seen.clean_up_open);
        });
    return app;
}

TEST(WebSocketRoute, RefusesForeignOrigins) {
    Seen seen;
    ServingThread serving(echo_app(seen));
    const std::string own = "http://localhost:" + std::to_string(serving.port());
    for (const char* foreign : {"https://evil.example", "null", "http://localhost:1"}) {
        try {
            WsTestClient client(serving.port(), route({{"Origin", foreign}}));
            ADD_FAILURE() << "accepted " << foreign;
        } catch (const HandshakeRefused& refused) {
            EXPECT_EQ(refused.status, 403u) << foreign;
        }
    }
    WsTestClient without_origin(serving.port(), route());
    WsTestClient own_origin(serving.port(), route({{"Origin", own}}));
    own_origin.send_text("abc");
    EXPECT_EQ(own_origin.receive(), "len:3");
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.handlers, 2);
}

TEST(WebSocketRoute, AnUpgradeRequestGetsOneAnswer) {
    Seen seen;
    ServingThread serving(echo_app(seen));
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const struct {
        std::string headers;
        const char* status_line;
    } cases[] = {
        {key + "Sec-WebSocket-Version: 8\r\n", "HTTP/1.1 426 "},
        {"Sec-WebSocket-Version: 13\r\n", "HTTP/1.1 400 "},  // no key
        {key + "Sec-WebSocket-Version: 13\r\nOrigin: https://evil.example\r\n", "HTTP/1.1 403 "},
    };
    for (const auto& c : cases) {
        const std::string answer =
            tickwell::testing::raw_exchange(serving.port(), upgrade + c.headers + "\r\n");
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
        EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << answer;
    }
}

// A client can send refused upgrades at will: their lines go to the log, at most the bound a
// second, and one line counts the others.
TEST(WebSocketRoute, RefusedUpgradesAreLoggedWithinTheBound) {
    Seen seen;
    ServingThread serving(echo_app(seen));
    tickwell::testing::LogCapture log;
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n";  // no key
    const std::size_t sent = 5 * log::limits::CLIENT_LINES_PER_SECOND;
    for (std::size_t i = 0; i < sent; ++i) tickwell::testing::raw_exchange(serving.port(), upgrade);
    EXPECT_TRUE(log.wait_for("handler failure lines were not logged"));
    const std::string text = log.text();
    std::size_t logged = 0;
    for (auto at = text.find("WebSocket handler failed"); at != std::string::npos;
         at = text.find("WebSocket handler failed", at + 1)) {
        ++logged;
    }
    EXPECT_GE(logged, 1u);
    EXPECT_LE(logged, sent - 1);
}

TEST(WebSocketRoute, FrameLimitsEndOnlyTheOffendingConnection) {
    Seen seen;
    ServingThread serving(echo_app(seen));
    WsTestClient client(serving.port(), route());
    client.send_text(std::string(1 << 20, 'a'));
    EXPECT_EQ(client.receive(), "len:1048576");
    try {
        client.send_text(std::string((1 << 20) + 1, 'a'));
    } catch (const tickwell::testing::WebSocketClosed&) {
        // Refused while the rest of it was still being written.
    }
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(client.close_code(), 1009u);
    EXPECT_EQ(client.close_reason(),
              "WebSocket message exceeds the server's limit of 1048576 bytes");
    ASSERT_TRUE(eventually([&] { return seen.ending_list().size() == 1; }));

    WsTestClient binary(serving.port(), route());
    binary.send_binary("abc");
    EXPECT_TRUE(binary.wait_closed());
    ASSERT_TRUE(eventually([&] { return seen.ending_list().size() == 2; }));

    WsTestClient polite(serving.port(), route());
    polite.send_text("ok");
    EXPECT_EQ(polite.receive(), "len:2");
    polite.close();

    ASSERT_TRUE(eventually([&] { return seen.ending_list().size() == 3; }));
    // The server ended the first connection, which cancelled its handler; a binary frame is
    // the handler's to refuse.
    EXPECT_EQ(seen.ending_list(),
              (std::vector<std::string>{
                  "cancelled", "error: Received a binary frame; only text frames are accepted",
                  "cancelled"}));
}

// The bytes held by unfinished messages count against one budget for all connections: the
// connection whose message would pass it is closed with 1009, the others keep theirs, and
// what a message held is free again once the message has ended.
TEST(WebSocketRoute, UnfinishedMessagesShareOneBudget) {
    Seen seen;
    ServingThread serving(echo_app(seen), with_budget(1 << 20));
    const auto closed = [](WsTestClient& client) {
        return client.wait_closed(std::chrono::milliseconds(10));
    };

    WsTestClient first(serving.port(), route());
    WsTestClient second(serving.port(), route());
    for (WsTestClient* client : {&first, &second}) start_unfinished(*client, 600 * 1024);
    ASSERT_TRUE(eventually([&] { return closed(first) || closed(second); }));
    WsTestClient& refused = closed(first) ? first : second;
    WsTestClient& kept = closed(first) ? second : first;
    EXPECT_EQ(refused.close_code(), 1009u);
    // Closed for its own message or told to go for the other's, whichever asked last.
    EXPECT_TRUE(refused.close_reason() == "WebSocket messages exceed the server's memory budget" ||
                refused.close_reason() ==
                    "WebSocket connection held the most of the server's full memory budget")
        << refused.close_reason();
    expect_own_close(kept);

    // Both shares are free again: a message of nearly the whole budget fits.
    expect_room_for(serving.port(), 1000 * 1024);
}

// A message counts from its first byte until its handler asks for the next one.
TEST(WebSocketRoute, AMessageCountsUntilItsHandlingHasEnded) {
    Seen seen;
    ServingThread serving(echo_app(seen), with_budget(1 << 20));
    OpenGatesAtTheEnd open_gates{seen};
    WsTestClient handled(serving.port(), route());
    handled.send_text("hold" + std::string(100 * 1024, 'a'));
    ASSERT_TRUE(eventually([&] { return seen.holding.load() == 1; }));
    seen.gate_open = true;
    EXPECT_EQ(handled.receive(), "len:102404");
    handled.send_text("next");
    EXPECT_EQ(handled.receive(), "len:4");
    expect_room_for(serving.port(), 900 * 1024);  // the first message's handling has ended
}

// A client whose message is being handled (its answer waits at a slow provider) is never the
// one closed for connections that hold unfinished messages, though its message counts several
// times its size while handled: the budget judges a connection by what its client sent and
// has not had handled, so the fillers go, with 1009.
TEST(WebSocketRoute, FillersGoBeforeAClientWhoseMessageIsHandled) {
    const struct {
        const char* name;
        std::size_t message;
        std::size_t filler;
        std::size_t fillers;
        std::size_t budget;
    } cases[] = {
        {"fillers of just under eight times its size", 65000, 8 * 65000 - 1, 8, 4 << 20},
        {"its 40 kB message and fillers of 319 kB", 40000, 319000, 13, 4 << 20},
        {"one unfinished message larger than its own", 100 * 1024, 300 * 1024, 1, 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        ServingThread serving(echo_app(seen), with_budget(c.budget));
        OpenGatesAtTheEnd open_gates{seen};
        WsTestClient reader(serving.port(), route());
        reader.send_text("hold" + std::string(c.message - 4, 'a'));
        ASSERT_TRUE(eventually([&] { return seen.holding.load() == 1; }));

        std::vector<std::unique_ptr<WsTestClient>> fillers;
        for (std::size_t i = 0; i < c.fillers; ++i) {
            fillers.push_back(std::make_unique<WsTestClient>(serving.port(), route()));
            start_unfinished(*fillers.back(), c.filler);
        }
        std::size_t closed = 0;
        const auto fillers_closed = [&] {
            for (auto& filler : fillers) {
                if (filler && filler->wait_closed(10ms)) {
                    EXPECT_EQ(filler->close_code(), 1009u);
                    filler.reset();
                    ++closed;
                }
            }
            return closed;
        };
        bool reader_closed = false;
        EXPECT_TRUE(eventually(
            [&] {
                reader_closed = reader.wait_closed(10ms);
                return fillers_closed() > 0 || reader_closed;
            },
            std::chrono::seconds(15)));
        EXPECT_FALSE(reader_closed) << reader.close_reason();
        EXPECT_GT(closed, 0u);
        if (reader_closed) continue;
        seen.gate_open = true;
        EXPECT_EQ(reader.receive(), "len:" + std::to_string(c.message));
    }
}

// A reply that would take what the clients hold past the budget drops its own client, and
// only that one.
TEST(WebSocketRoute, AReplyThatWouldPassTheBudgetDropsOnlyItsClient) {
    Seen seen;
    ServingThread serving(echo_app(seen), with_budget(1 << 20));
    tickwell::testing::LogCapture log;
    WsTestClient other(serving.port(), route());
    WsTestClient asking(serving.port(), route());
    asking.send_text("reply:" + std::to_string(2 << 20));
    EXPECT_TRUE(asking.wait_closed());
    ASSERT_TRUE(eventually([&] { return seen.ending_list().size() == 1; }));
    EXPECT_EQ(seen.ending_list()[0], "cancelled");
    EXPECT_TRUE(
        log.wait_for("WARNING   server.http  WebSocket connection closed: WebSocket frames "
                     "exceed the server's memory budget"));

    other.send_text("reply:" + std::to_string(512 * 1024));
    EXPECT_EQ(other.receive()->size(), 512u * 1024);
}

// However a connection ends while its handler waits (at a provider that never answers), the
// handler is cancelled, and the connection keeps its place among the connections and its
// message's bytes in the budget until the handler, clean-up included, has returned: a
// message of another client that needs those bytes waits for them.
TEST(WebSocketRoute, AConnectionsEndCancelsItsHandlerWhichKeepsItsPlaceAndBytesUntilItReturns) {
    const std::string ask(50 * 1024, 'b');  // 400 KiB while handled: fits only without the other
    const struct {
        const char* way;
        std::function<void(std::unique_ptr<WsTestClient>&, WsTestClient&)> end;
        bool asked;  // the end was the other client's message
    } ways[] = {
        {"close frame", [](auto& waiting, auto&) { EXPECT_TRUE(waiting->close()); }, false},
        {"end of stream", [](auto& waiting, auto&) { waiting.reset(); }, false},
        {"the budget", [&](auto&, WsTestClient& other) { other.send_text(ask); }, true},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        Seen seen;
        seen.clean_up_open = false;
        auto options = with_budget(1 << 20);
        options.max_connections = 2;
        ServingThread serving(echo_app(seen), options);
        OpenGatesAtTheEnd open_gates{seen};
        auto waiting = std::make_unique<WsTestClient>(serving.port(), route());
        WsTestClient other(serving.port(), route());
        waiting->send_text("hold" + std::string(100 * 1024, 'a'));  // 800 KiB while handled
        ASSERT_TRUE(eventually([&] { return seen.holding.load() == 1; }));

        way.end(waiting, other);
        ASSERT_TRUE(eventually([&] { return !seen.ending_list().empty(); }));
        EXPECT_EQ(seen.ending_list(), std::vector<std::string>{"cancelled"});
        EXPECT_THROW(WsTestClient(serving.port(), route()), std::exception);
        if (!way.asked) other.send_text(ask);
        EXPECT_FALSE(other.receive(300ms));

        seen.clean_up_open = true;
        EXPECT_EQ(other.receive(), "len:51200");
        EXPECT_TRUE(eventually([&] {
            try {
                WsTestClient next(serving.port(), route());
                return true;
            } catch (const std::exception&) {
                return false;
            }
        }));
    }
}

// A connection closed for the budget does not keep its place while its peer fails to answer
// the close frame: in a flood of such messages, others could not get in.
TEST(WebSocketRoute, AMessageOverTheBudgetGivesUpItsPlaceAtOnce) {
    Seen seen;
    auto options = with_budget(64 * 1024);
    options.max_connections = 1;
    options.websocket_close_timeout = std::chrono::minutes(1);
    ServingThread serving(echo_app(seen), options);
    WsTestClient flooder(serving.port(), route());
    start_unfinished(flooder, 100 * 1024);  // and never reads the close frame

    std::unique_ptr<WsTestClient> next;
    EXPECT_TRUE(eventually([&] {
        try {
            next = std::make_unique<WsTestClient>(serving.port(), route());
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    if (next) {
        next->send_text("ok");
        EXPECT_EQ(next->receive(), "len:2");
    }
    EXPECT_TRUE(flooder.wait_closed());
    EXPECT_EQ(flooder.close_code(), 1009u);
}

// A peer that goes away while frames flow to it has closed the connection, whichever of the
// pending read and the pending write learns it first: the handler is cancelled, and nothing
// of it is logged as this side's doing.
TEST(WebSocketRoute, APeerThatGoesAwayWhileFramesFlowIsNoFailure) {
    Seen seen;
    ServingThread serving(echo_app(seen));
    tickwell::testing::LogCapture log;
    constexpr std::size_t peers = 40;
    for (std::size_t i = 0; i < peers; ++i) {
        WsTestClient client(serving.port(), route());
        client.send_text("flood");
        ASSERT_TRUE(client.receive());
    }
    ASSERT_TRUE(eventually([&] { return seen.ending_list().size() == peers; }));
    for (const std::string& ending : seen.ending_list()) EXPECT_EQ(ending, "cancelled");
    EXPECT_EQ(log.text().find("WebSocket connection closed"), std::string::npos) << log.text();
}

TEST(WebSocketRoute, ConcurrentSendsLeaveInCallOrder) {
    Seen seen;
    ServingThread serving(echo_app(seen));
    WsTestClient client(serving.port(), route());
    client.send_text("burst");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(client.receive(), std::to_string(i));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen.mutex);
        return seen.completions.size() == 20;
    }));
    std::lock_guard lock(seen.mutex);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen.completions.at(static_cast<std::size_t>(i)), i);
}

TEST(WebSocketRoute, SendToAStalledPeerFailsWithinTheLimit) {
    Seen seen;
    auto options = test_server_options();
    options.websocket_send_timeout = std::chrono::milliseconds(300);
    ServingThread serving(echo_app(seen), options);
    tickwell::testing::LogCapture log;
    WsTestClient stalled(serving.port(), route({}, 4096));
    stalled.send_text("flood");  // and never read again

    ASSERT_TRUE(eventually([&] { return !seen.ending_list().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(seen.ending_list()[0], "cancelled");
    EXPECT_TRUE(log.wait_for("WebSocket connection closed: WebSocket send timed out"));
}

}  // namespace
}  // namespace tickwell::server::http
