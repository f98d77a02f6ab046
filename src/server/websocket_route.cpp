#include "server/tickwell_server.hpp"

#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "server/client_frames.hpp"
#include "server/http/websocket.hpp"
#include "server/messages.hpp"

namespace tickwell::server {

namespace asio = boost::asio;

asio::awaitable<void> TickwellServer::stream(std::shared_ptr<http::WebSocket> ws) {
    _record_loop(EventLoop::current());
    co_await ws->accept();
    _add_client(ws);
    struct Removal {
        TickwellServer& server;
        const http::WebSocket& connection;
        ~Removal() { server._remove_client(connection); }
    } removal{*this, *ws};
    try {
        for (;;) {
            std::string raw = co_await ws->receive();
            co_await _handle_ws_message(ws, std::move(raw));
        }
    } catch (const http::ConnectionClosed&) {
        // The ordinary end of a connection.
    } catch (const std::exception& error) {
        if (is_cancellation(error)) throw;
        log::get("server").warning("WebSocket error: {}", error.what());
    }
}

asio::awaitable<void> TickwellServer::_handle_ws_message(std::shared_ptr<http::WebSocket> ws,
                                                         std::string raw) {
    const std::optional<Json> request = protocol::parse_client_frame(raw);
    if (!request) {
        co_await ws->send(protocol::invalid_json_error());
        co_return;
    }
    // The request's lists (subscriptions) are processed once they are served.
}

}  // namespace tickwell::server
