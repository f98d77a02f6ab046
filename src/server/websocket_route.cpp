#include "server/tickwell_server.hpp"

#include "common/errors.hpp"
#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "server/client_frames.hpp"
#include "server/client_log_lines.hpp"
#include "server/http/websocket.hpp"
#include "server/messages.hpp"

#include <boost/asio/this_coro.hpp>

namespace tickwell::server {

namespace asio = boost::asio;

namespace {

log::Logger& logger() { return log::get("server"); }

}  // namespace

asio::awaitable<void> TickwellServer::stream(std::shared_ptr<http::WebSocket> ws) {
    _record_loop(EventLoop::current());
    co_await ws->accept();
    _add_client(ws);
    // What ends the handler once the clean-up has run: a failure before the receive loop,
    // or a cancellation.
    std::exception_ptr failure;
    bool receiving = false;
    try {
        if (connection_lines().admit())
            logger().info("WebSocket client connected ({} total)", _clients.size());
        co_await ws->send(protocol::status_message(provider.is_connected()));
        receiving = true;
        for (;;) {
            std::string raw = co_await ws->receive();
            co_await _handle_ws_message(ws, std::move(raw));
        }
    } catch (const http::ConnectionClosed&) {
        // The ordinary end of a connection.
        if (!receiving) failure = std::current_exception();
    } catch (const std::exception& error) {
        if (!receiving || is_cancellation(error)) {
            failure = std::current_exception();
        } else {
            if (connection_lines().admit()) logger().warning("WebSocket error: {}", error.what());
            // A frame that the protocol refuses is the client's doing; anything else is the
            // server's own failure. The client learns which, and why.
            const bool refused = dynamic_cast<const protocol::RefusedFrame*>(&error) != nullptr;
            ws->close(refused ? http::WebSocket::CloseCode::policy
                              : http::WebSocket::CloseCode::internal_error,
                      error.what());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The clean-up's provider calls must not fail on a cancellation that has already come.
    if (is_cancellation(failure)) co_await asio::this_coro::reset_cancellation_state();
    co_await _release_ws_subscriptions(ws->id());
    _remove_client(ws->id());
    if (connection_lines().admit())
        logger().info("WebSocket client disconnected ({} remaining)", _clients.size());
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tickwell::server
