#pragma once

#include "common/event_loop.hpp"
#include "server/tickwell_server.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace tickwell::server {

// Reaches into a TickwellServer for what its public face does not show.
struct TickwellServerTestAccess {
    static std::shared_ptr<EventLoop> recorded_loop(const TickwellServer& server) {
        return server._recorded_loop();
    }
    // Only while no server loop runs, or on it.
    static const HoldBook& holds(const TickwellServer& server) { return server._holds; }
    // On the server loop: the connection of each client in the client set.
    static std::map<ConnectionId, std::weak_ptr<http::WebSocket>> connections(
        const TickwellServer& server) {
        std::map<ConnectionId, std::weak_ptr<http::WebSocket>> connections;
        for (const auto& [id, ws] : server._clients) connections.emplace(id, ws);
        return connections;
    }
    // On the server loop: one client frame, and the clean-up of a connection.
    static boost::asio::awaitable<void> handle_ws_message(TickwellServer& server,
                                                          std::shared_ptr<http::WebSocket> ws,
                                                          std::string raw) {
        return server._handle_ws_message(std::move(ws), std::move(raw));
    }
    static boost::asio::awaitable<void> release_ws_subscriptions(TickwellServer& server,
                                                                 ConnectionId ws) {
        return server._release_ws_subscriptions(ws);
    }
};

}  // namespace tickwell::server
