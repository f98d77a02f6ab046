#include "server/tickwell_server.hpp"

#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "server/async_outcomes.hpp"
#include "server/client_frames.hpp"
#include "server/http/websocket.hpp"
#include "server/item_kind.hpp"
#include "server/messages.hpp"

// Connection changes, account values and P&L become messages to every client; position
// changes go to the clients whose interests match. The handlers run on the provider's
// thread: each serialises at most one message there (a position record is handed on as it
// came) and posts the sending to the server loop as one step, which hands the message to
// every recipient's sender in the order of the provider's calls.
namespace tickwell::server {

namespace asio = boost::asio;

void TickwellServer::_on_provider_connected() {
    _schedule_broadcast(protocol::status_message(true));
}

void TickwellServer::_on_provider_disconnected() {
    _schedule_broadcast(protocol::status_message(false));
}

void TickwellServer::_on_account(const std::string& account, Json fields) {
    _schedule_broadcast(protocol::account_message(account, fields));
}

void TickwellServer::_on_pnl_subscription(const std::string& account, Json pnl_fields) {
    if (pnl_fields.is_null()) return;
    const Json fields = protocol::pnl_account_fields(pnl_fields);
    if (fields.empty()) return;
    _schedule_broadcast(protocol::account_message(protocol::upper_text(account), fields));
}

void TickwellServer::_on_position(const std::string& account, const std::string& symbol,
                                  Json fields) {
    try {
        _schedule_position_emit(account, symbol, std::move(fields));
    } catch (...) {
        log::get("server").exception(std::current_exception(),
                                     "Could not schedule position update for {} {}", account,
                                     symbol);
    }
}

void TickwellServer::_on_subscription_refused(providers::RefusedKind kind, const std::string& name,
                                              const std::exception_ptr& failure) {
    const std::shared_ptr<EventLoop> loop = _recorded_loop();
    if (!loop) return;
    loop->try_post([this, kind, name, failure] {
        try {
            _refuse_on_loop(kind, name, failure);
        } catch (...) {
            report_task_end("refusal", std::current_exception());
        }
    });
}

// Each holder gets the error that a subscribe made while connected would have given it, under
// the name as its latest subscriber wrote it (a position holder, once for each of its
// interests in the account); the line for the log shares the bound of the client-caused
// lines. The key is then let go.
void TickwellServer::_refuse_on_loop(providers::RefusedKind kind, const std::string& name,
                                     const std::exception_ptr& failure) {
    const std::string message = protocol::failure_message(failure);
    std::string key = text::unicode_key(name);
    const ItemKind* items = nullptr;
    std::vector<std::pair<ConnectionId, std::string>> frames;
    switch (kind) {
        case providers::RefusedKind::instrument:
            items = &MARKET_ITEMS;
            for (const ConnectionId holder : _holds._release_market_everywhere(key))
                frames.emplace_back(holder, protocol::market_error(Json(name), message));
            break;
        case providers::RefusedKind::account:
            items = &ACCOUNT_ITEMS;
            for (const ConnectionId holder : _holds._release_account_everywhere(key))
                frames.emplace_back(holder, protocol::account_error(Json(name), message));
            break;
        case providers::RefusedKind::position:
            items = &POSITION_ITEMS;
            for (const auto& [holder, symbol] : _holds._release_positions_everywhere(key)) {
                frames.emplace_back(
                    holder,
                    protocol::position_error(Json(name), symbol ? Json(*symbol) : Json(), message));
            }
            break;
    }
    if (frames.empty()) return;
    LetGo what{items, std::move(key), true, {}, providers::NO_REQUESTER};
    _start_release(std::move(what), items->unsubscribe_failure, name);
    _log_subscribe_failure(*items, name, failure);
    for (auto& [holder, frame] : frames) {
        if (const auto client = _clients.find(holder); client != _clients.end())
            client->second->queue(std::make_shared<const std::string>(std::move(frame)));
    }
}

void TickwellServer::_schedule_broadcast(std::string message) {
    const std::shared_ptr<EventLoop> loop = _recorded_loop();
    if (!loop) return;
    auto text = std::make_shared<const std::string>(std::move(message));
    // A loop that has stopped refuses the step, and the message is dropped.
    loop->try_post([this, text] {
        try {
            _broadcast(text);
        } catch (...) {
            report_task_end("broadcast", std::current_exception());
        }
    });
}

void TickwellServer::_schedule_position_emit(const std::string& account, const std::string& symbol,
                                             Json fields) {
    const std::shared_ptr<EventLoop> loop = _recorded_loop();
    if (!loop) return;
    loop->try_post([this, account, symbol, fields = std::move(fields)] {
        try {
            _emit_position_on_loop(account, symbol, fields);
        } catch (...) {
            report_task_end("position push", std::current_exception());
        }
    });
}

void TickwellServer::_broadcast(const std::shared_ptr<const std::string>& message) {
    _send_to_clients(message, nullptr);
}

void TickwellServer::_emit_position_on_loop(const std::string& account, const std::string& symbol,
                                            const Json& fields) {
    const auto message = std::make_shared<const std::string>(protocol::position_message(
        protocol::upper_text(account), protocol::upper_text(symbol), fields));
    const PositionTarget target{text::unicode_key(account), text::unicode_key(symbol)};
    _send_to_clients(message, &target);
}

void TickwellServer::_send_to_clients(const std::shared_ptr<const std::string>& message,
                                      const PositionTarget* target) {
    // A copy: a client whose frame is refused leaves the client set at once.
    for (const auto& ws : _client_snapshot()) {
        if (target && !_holds._wants_position(ws->id(), target->account_key, target->symbol_key))
            continue;
        ws->queue(message);
    }
}

}  // namespace tickwell::server
