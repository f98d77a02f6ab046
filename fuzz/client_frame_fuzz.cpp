// Client frames through the server's request handler, on a scripted provider. One client
// sends each input as a text frame on a real loopback WebSocket to a route of the harness,
// which splits it at NUL bytes (no JSON text holds one) into frames and hands each to
// _handle_ws_message, as /stream does; so one input may subscribe in one frame and
// unsubscribe in the next. Checks:
//  - only the handler's own refusals come out of it: a RuntimeError for a frame that is not
//    an object or holds a request list that is no list, or a failed send; the rest of the
//    input is then dropped, as a connection that ends would drop it;
//  - once the input is handled, releasing the connection's holds leaves a hold book with
//    nothing in it, so every input starts from the same state;
//  - a parsed frame can be written back as JSON.
// The provider has snapshots and scripted failures for a few symbols and accounts, so that
// replies and the failure paths are reached too.
#include "common/errors.hpp"
#include "common/json.hpp"
#include "long_lived_harness.hpp"
#include "server/client_frames.hpp"
#include "server/hold_book_test_access.hpp"  // from tests/
#include "server/http/app.hpp"
#include "server/http/websocket.hpp"
#include "server/serving_thread.hpp"  // from tests/
#include "server/tickwell_server.hpp"
#include "server/tickwell_server_test_access.hpp"  // from tests/
#include "support/fake_provider.hpp"
#include "support/temp_folder.hpp"
#include "support/ws_test_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace tickwell;
namespace asio = boost::asio;
namespace http = tickwell::server::http;
namespace protocol = tickwell::server::protocol;
using server::HoldBook;
using Access = server::TickwellServerTestAccess;
using Holds = server::HoldBookTestAccess;
using testing::FakeProvider;
using Op = FakeProvider::Op;
using Outcome = FakeProvider::Outcome;

// The frame that ends the server's answer to an input; every reply of the handler is a JSON
// object, so it cannot be mistaken for one.
constexpr std::string_view INPUT_DONE = "#done";

// Far beyond the time any input takes; a handler that has not answered by then hangs.
constexpr std::chrono::milliseconds ANSWER_LIMIT{15000};

// The lists of a request, in the handler's order.
constexpr std::string_view REQUEST_LISTS[] = {"subscribe",          "unsubscribe",
                                              "account_subscribe",  "account_unsubscribe",
                                              "position_subscribe", "position_unsubscribe"};

[[noreturn]] void fault(const std::string& what, std::string_view frame = {}) {
    std::fprintf(stderr, "client_frame: %s\n", what.c_str());
    if (!frame.empty())
        std::fprintf(stderr, "frame: %.*s\n", static_cast<int>(frame.size()), frame.data());
    std::abort();
}

// True when the frame is one that the handler refuses by throwing: a JSON value that is no
// object, or an object with a request list that is no list.
bool refused_by_shape(std::string_view frame) {
    const auto request = protocol::parse_client_frame(frame).request;
    if (!request) return false;
    try {
        for (std::string_view list : REQUEST_LISTS) (void)protocol::request_list(*request, list);
    } catch (const RuntimeError&) {
        return true;
    }
    return false;
}

// What may come out of the handler for this frame; anything else ends the run.
void check_escaped(const std::exception_ptr& escaped, std::string_view frame) {
    try {
        std::rethrow_exception(escaped);
    } catch (const http::ConnectionClosed&) {
        // a reply could not be sent
    } catch (const RuntimeError& error) {
        if (!refused_by_shape(frame))
            fault(std::string("RuntimeError for a well-formed frame: ") + error.what(), frame);
    } catch (...) {
        fault("escaped the handler: " + describe_exception(escaped), frame);
    }
}

void script(FakeProvider& provider) {
    const Json quote = Json::parse(R"({"bid": 1.5, "ask": 2.0, "last": null, "volume": 100})");
    provider.set_snapshot("AAPL", quote);
    provider.set_snapshot(" aapl ", quote);
    provider.set_snapshot("EMPTY", Json::object());
    provider.set_account_snapshot(
        "DU111", Json::parse(R"({"netliquidation": 100.0, "cash": "USD", "realizedpnl": 1})"));
    provider.set_pnl_snapshot(
        "DU111", Json::parse(R"({"unrealized": 1.5, "realized": null, "daily": -2.0})"));
    provider.set_position_snapshot("DU111", "AAPL",
                                   Json::parse(R"({"position": 10.0, "costbasis": "1,234.5"})"));
    provider.set_position_snapshot("DU111", "EMPTY", Json::object());

    provider.set_outcome(Op::subscribe, Outcome::invalid_argument("Unknown symbol 'BAD'"), "BAD");
    provider.set_outcome(Op::subscribe, Outcome::error("provider down"), "FAIL");
    provider.set_outcome(Op::unsubscribe, Outcome::error("provider down"), "FAIL");
    provider.set_outcome(Op::subscribe_account, Outcome::invalid_argument("Invalid account 'BAD'"),
                         "BAD");
    provider.set_outcome(Op::subscribe_account, Outcome::error("provider down"), "FAIL");
    provider.set_outcome(Op::subscribe_pnl, Outcome::error("timeout"), "PNL");
    provider.set_outcome(Op::unsubscribe_account, Outcome::error("provider down"), "FAIL");
    provider.set_outcome(Op::unsubscribe_pnl, Outcome::error("timeout"), "PNL");
    provider.set_outcome(Op::subscribe_position,
                         Outcome::invalid_argument("Symbol must not be empty"), "BAD");
    provider.set_outcome(Op::subscribe_position, Outcome::error("provider down"), "FAIL");
    provider.set_outcome(Op::unsubscribe_position, Outcome::error("provider down"), "FAIL");
}

// One TickwellServer on a FakeProvider, reached through a WebSocket route of the harness's
// own that feeds each frame to the server's handler.
class Harness {
public:
    Harness() {
        _resources.write("excel-addin/index.html", "<p>add-in</p>");
        script(_provider);
        _server = std::make_unique<server::TickwellServer>(
            _provider, server::TickwellServer::Options{_resources.path()});
        auto app = std::make_shared<http::App>("fuzz");
        app->add_websocket_route("/frames", [this](std::shared_ptr<http::WebSocket> ws) {
            return _serve_client(std::move(ws));
        });
        http::ServerOptions options = server::testing::test_server_options();
        options.websocket_idle_timeout =
            std::chrono::milliseconds(0);  // the client reads only while it waits
        _serving = std::make_unique<server::testing::ServingThread>(app, options);
    }

    ~Harness() {
        _client.reset();
        _serving.reset();
    }

    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    void feed(std::string_view input) {
        // The WebSocket layer refuses a text frame that is not UTF-8, with this same check,
        // before any handler sees it; here such an input would only cost a new connection.
        if (!boost::beast::websocket::detail::check_utf8(input.data(), input.size())) return;
        try {
            if (!_client) {
                _client =
                    std::make_unique<testing::WsTestClient>(_serving->port(), _client_options());
            }
            _client->send_text(input);
            for (;;) {
                const auto frame = _client->receive(ANSWER_LIMIT);
                if (!frame) fault("no answer to the input");
                if (*frame == INPUT_DONE) return;
            }
        } catch (const testing::WebSocketClosed&) {
            // The server ended the connection (a frame over its size limit): the next input
            // comes on a new one.
            _client.reset();
        }
    }

private:
    static testing::WsTestClient::Options _client_options() {
        testing::WsTestClient::Options options;
        options.target = "/frames";
        options.timeout = ANSWER_LIMIT;
        return options;
    }

    // Server loop: the frames of one connection, one input after the other, until the
    // connection ends.
    asio::awaitable<void> _serve_client(std::shared_ptr<http::WebSocket> ws) {
        ++_connections;
        std::exception_ptr unexpected;
        try {
            co_await ws->accept();
            for (;;) {
                const std::string input = co_await ws->receive();
                co_await _handle_input(ws, input);
                co_await ws->send(std::string(INPUT_DONE));
            }
        } catch (const RuntimeError&) {
            // the connection has ended; the client reconnects
        } catch (...) {
            unexpected = std::current_exception();
        }
        // The end of the connection cancels its handler, whose clean-up then runs.
        if (is_cancellation(unexpected)) {
            co_await asio::this_coro::reset_cancellation_state();
            co_await _end_input(ws->id());
            unexpected = nullptr;
        }
        if (unexpected) fault("the connection failed: " + describe_exception(unexpected));
        --_connections;
    }

    // The input's frames one after the other, until the handler refuses one by throwing,
    // and then the release of what the connection holds.
    asio::awaitable<void> _handle_input(std::shared_ptr<http::WebSocket> ws,
                                        std::string_view input) {
        for (bool last = false; !last;) {
            const std::size_t end = input.find('\0');
            last = end == std::string_view::npos;
            std::string frame(input.substr(0, end));
            if (!last) input.remove_prefix(end + 1);
            if (const auto request = protocol::parse_client_frame(frame).request) {
                (void)json::write(*request, json::Style::IndentedSorted);
            }
            std::exception_ptr escaped;
            try {
                co_await Access::handle_ws_message(*_server, ws, frame);
            } catch (...) {
                escaped = std::current_exception();
            }
            if (is_cancellation(escaped)) std::rethrow_exception(escaped);  // the connection ended
            if (escaped) {
                check_escaped(escaped, frame);
                break;
            }
        }
        co_await _end_input(ws->id());
    }

    // Releases what the connection holds; the book must then be empty of it, and wholly
    // empty when no other connection is open.
    asio::awaitable<void> _end_input(server::ConnectionId ws) {
        co_await Access::release_ws_subscriptions(*_server, ws);
        const HoldBook& holds = Access::holds(*_server);
        const bool held = Holds::market_holds(holds).contains(ws) ||
                          Holds::account_holds(holds).contains(ws) ||
                          Holds::position_holds(holds).contains(ws);
        const bool counted =
            !Holds::market_counts(holds).empty() || !Holds::account_counts(holds).empty() ||
            !Holds::position_counts(holds).empty() || !Holds::interest_counts(holds).empty();
        if (held || (_connections == 1 && counted)) fault("holds left after the release");
        _provider.clear_calls();
    }

    testing::TempFolder _resources;
    FakeProvider _provider;
    std::unique_ptr<server::TickwellServer> _server;
    std::unique_ptr<server::testing::ServingThread> _serving;
    std::unique_ptr<testing::WsTestClient> _client;
    int _connections = 0;  // server loop only
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_nowhere(log::Level::Debug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::feed_long_lived<Harness>(data, size);
}
