#include "server/tickwell_server.hpp"

#include "common/errors.hpp"
#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "server/http/websocket.hpp"
#include "server/messages.hpp"
#include "server/async_outcomes.hpp"

#include <boost/asio/this_coro.hpp>

namespace tickwell::server {

namespace asio = boost::asio;

namespace {

log::Logger& logger() { return log::get("server"); }

// A copy of the keys that one connection holds in a per-connection map.
std::set<std::string> keys_of(const std::map<ConnectionId, std::set<std::string>>& holds, ConnectionId ws) {
    const auto it = holds.find(ws);
    return it == holds.end() ? std::set<std::string>{} : it->second;
}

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
            logger().warning("WebSocket error: {}", error.what());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The clean-up's provider calls must not fail on a cancellation that has already come.
    if (is_cancellation(failure)) co_await asio::this_coro::reset_cancellation_state();
    co_await _release_ws_subscriptions(ws->id());
    _remove_client(ws->id());
    logger().info("WebSocket client disconnected ({} remaining)", _clients.size());
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> TickwellServer::_release_ws_subscriptions(ConnectionId ws) {
    const std::set<std::string> markets = keys_of(holds_._ws_market_subscriptions, ws);
    for (const std::string& key : markets) {
        if (!holds_._release_market_subscription(ws, key)) continue;
        auto call = provider.unsubscribe(key);
        const std::exception_ptr failure = co_await failure_of(std::move(call));
        if (failure) warn_item_failure("Unsubscribe error for {} during disconnect: {}", key, failure);
    }

    const std::set<std::string> accounts = keys_of(holds_._ws_account_subscriptions, ws);
    for (const std::string& key : accounts) {
        if (!holds_._release_account_subscription(ws, key)) continue;
        const std::exception_ptr failure = co_await _unsubscribe_account_and_pnl(key);
        if (failure) warn_item_failure("Account unsubscribe error for {} during disconnect: {}", key, failure);
    }

    // The connection counted once per account in which it held any position interest.
    auto positions = holds_._ws_position_subscriptions.extract(ws);
    if (!positions.empty()) {
        for (const auto& entry : positions.mapped()) {
            const std::string& key = entry.first;
            if (!HoldBook::_decrement_count(holds_._position_account_subscription_counts, key)) continue;
            auto call = provider.unsubscribe_position(key, std::nullopt);
            const std::exception_ptr failure = co_await failure_of(std::move(call));
            if (failure) {
                warn_item_failure("Position unsubscribe error for {} during disconnect: {}", key, failure);
            }
        }
    }

    holds_._ws_market_subscriptions.erase(ws);
    holds_._ws_account_subscriptions.erase(ws);
}

}  // namespace tickwell::server
