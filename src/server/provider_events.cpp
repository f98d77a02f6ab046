#include "server/tickwell_server.hpp"

#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "server/async_outcomes.hpp"
#include "server/client_frames.hpp"
#include "server/http/websocket.hpp"
#include "server/messages.hpp"

#include <boost/asio/co_spawn.hpp>

// Connection changes, account values and P&L become messages to every client; position
// changes go to the clients whose interests match. The handlers run on the provider's
// thread: each serialises at most one message there (a position record is handed on as it
// came) and posts the sending to the server loop as a task of its own.
namespace tickwell::server {

namespace asio = boost::asio;

void TickwellServer::_on_provider_connected() { _schedule_broadcast(protocol::status_message(true)); }

void TickwellServer::_on_provider_disconnected() { _schedule_broadcast(protocol::status_message(false)); }

void TickwellServer::_on_account(const std::string& account, Json fields) {
    _schedule_broadcast(protocol::account_message(account, fields));
}

void TickwellServer::_on_pnl_subscription(const std::string& account, Json pnl_fields) {
    if (pnl_fields.is_null()) return;
    const Json fields = protocol::pnl_account_fields(pnl_fields);
    if (fields.empty()) return;
    _schedule_broadcast(protocol::account_message(protocol::upper_text(account), fields));
}

void TickwellServer::_on_position(const std::string& account, const std::string& symbol, Json fields) {
    try {
        _schedule_position_emit(account, symbol, std::move(fields));
    } catch (...) {
        log::get("server").exception(std::current_exception(), "Could not schedule position update for {} {}",
                                     account, symbol);
    }
}

void TickwellServer::_schedule_broadcast(std::string message) {
    const std::shared_ptr<EventLoop> loop = _recorded_loop();
    if (!loop) return;
    auto text = std::make_shared<const std::string>(std::move(message));
    // A loop that has stopped refuses the step, and the message is dropped.
    loop->try_post([this, executor = loop->executor(), text] {
        asio::co_spawn(executor, _broadcast(text),
                       [](std::exception_ptr error) { report_task_end("broadcast", error); });
    });
}

void TickwellServer::_schedule_position_emit(const std::string& account, const std::string& symbol,
                                             Json fields) {
    const std::shared_ptr<EventLoop> loop = _recorded_loop();
    if (!loop) return;
    loop->try_post([this, executor = loop->executor(), account, symbol, fields = std::move(fields)]() mutable {
        asio::co_spawn(executor, _emit_position_on_loop(std::move(account), std::move(symbol), std::move(fields)),
                       [](std::exception_ptr error) { report_task_end("position push", error); });
    });
}

asio::awaitable<void> TickwellServer::_broadcast(std::shared_ptr<const std::string> message) {
    co_await _send_to_clients(std::move(message), nullptr);
}

asio::awaitable<void> TickwellServer::_emit_position_on_loop(std::string account, std::string symbol,
                                                             Json fields) {
    auto message = std::make_shared<const std::string>(
        protocol::position_message(protocol::upper_text(account), protocol::upper_text(symbol), fields));
    const PositionTarget target{text::unicode_key(account), text::unicode_key(symbol)};
    co_await _send_to_clients(std::move(message), &target);
}

asio::awaitable<void> TickwellServer::_send_to_clients(std::shared_ptr<const std::string> message,
                                                       const PositionTarget* target) {
    const auto clients = _client_snapshot();
    std::vector<ConnectionId> dead;
    for (const auto& ws : clients) {
        // Interests are read at each client's turn: a change made during an earlier send counts.
        if (target && !holds_.wants_position(ws->id(), target->account_key, target->symbol_key)) continue;
        auto send = ws->send(message);
        if (co_await failure_of(std::move(send))) dead.push_back(ws->id());
    }
    for (const ConnectionId ws : dead) _remove_client(ws);
}

}  // namespace tickwell::server
