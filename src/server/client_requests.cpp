#include "server/tickwell_server.hpp"

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "server/client_frames.hpp"
#include "server/http/websocket.hpp"
#include "server/messages.hpp"
#include "server/async_outcomes.hpp"

#include <algorithm>

// The processing of one client frame: holds are taken before the provider is asked, a failed
// subscribe undoes only the hold that its own item took, replies go to the sending client,
// subscribe failures are logged and answered, unsubscribe failures only logged. The provider
// receives symbols and accounts as the client wrote them (as text) when subscribing, and
// their keys when unsubscribing.
namespace tickwell::server {

namespace asio = boost::asio;

namespace {

log::Logger& logger() { return log::get("server"); }

enum class ItemKind { market, account, position };

// The log line of a failed subscribe item: its own text at WARNING for a client error, the
// traceback at ERROR for anything else. The item's text is cut to a bounded length.
void log_subscribe_failure(ItemKind kind, const std::string& item, const std::exception_ptr& failure) {
    if (protocol::is_client_error(failure)) {
        switch (kind) {
            case ItemKind::market: warn_item_failure("Subscribe error for {}: {}", item, failure); return;
            case ItemKind::account:
                warn_item_failure("Account subscribe error for {}: {}", item, failure);
                return;
            case ItemKind::position:
                warn_item_failure("Position subscribe error for {}: {}", item, failure);
                return;
        }
    }
    const std::string subject = text::clip_for_log(item);
    switch (kind) {
        case ItemKind::market: logger().exception(failure, "Unexpected subscribe error for {}", subject); return;
        case ItemKind::account:
            logger().exception(failure, "Unexpected account subscribe error for {}", subject);
            return;
        case ItemKind::position:
            logger().exception(failure, "Unexpected position subscribe error for {}: {}", subject,
                               text::clip_for_log(exception_text(failure)));
            return;
    }
}

// The P&L part of an account subscribe is wanted when no field was requested, or when a
// requested field names one of the P&L fields.
bool wants_pnl(const providers::FieldList& fields) {
    return !fields || std::any_of(fields->begin(), fields->end(), [](const std::string& field) {
               return protocol::is_pnl_field_name(field);
           });
}

bool has_content(const std::optional<Json>& record) { return record && !protocol::is_empty(*record); }

}  // namespace

const std::pair<std::string_view, TickwellServer::ItemHandler> TickwellServer::REQUEST_ITEM_HANDLERS[6] = {
    {"subscribe", &TickwellServer::_subscribe_market},
    {"unsubscribe", &TickwellServer::_unsubscribe_market},
    {"account_subscribe", &TickwellServer::_subscribe_account},
    {"account_unsubscribe", &TickwellServer::_unsubscribe_account},
    {"position_subscribe", &TickwellServer::_subscribe_position},
    {"position_unsubscribe", &TickwellServer::_unsubscribe_position},
};

asio::awaitable<void> TickwellServer::_handle_ws_message(std::shared_ptr<http::WebSocket> ws,
                                                         std::string raw) {
    const std::optional<Json> request = protocol::parse_client_frame(raw);
    if (!request) {
        co_await ws->send(protocol::invalid_json_error());
        co_return;
    }
    for (const auto& [list, handler] : REQUEST_ITEM_HANDLERS) {
        // Each list is read when its turn comes: a list that is no list ends the frame there.
        for (const Json& item : protocol::request_list(*request, list)) {
            co_await (this->*handler)(ws, item);
        }
    }
}

asio::awaitable<void> TickwellServer::_subscribe_market(std::shared_ptr<http::WebSocket> ws, Json item) {
    const protocol::SubscribeItem request = protocol::subscribe_item(item, "symbol");
    if (protocol::is_empty(request.target)) co_return;
    const std::string symbol = protocol::text_of(request.target);
    const std::string key = HoldBook::_key(request.target);
    bool retained = false;
    std::exception_ptr failure;
    try {
        retained = holds_._retain_market_subscription(ws->id(), key);
        co_await provider.subscribe(symbol, request.fields);
        const std::optional<Json> snapshot = provider.get_snapshot(symbol);
        if (has_content(snapshot)) {
            co_await ws->send(protocol::market_snapshot_message(request.target, *snapshot));
        }
    } catch (...) {
        failure = current_failure();
    }
    if (!failure) co_return;
    if (retained) holds_._release_market_subscription(ws->id(), key);
    log_subscribe_failure(ItemKind::market, symbol, failure);
    co_await ws->send(protocol::market_error(request.target, protocol::failure_message(failure)));
}

asio::awaitable<void> TickwellServer::_unsubscribe_market(std::shared_ptr<http::WebSocket> ws, Json item) {
    const std::string key = HoldBook::_key(item);
    if (!holds_._release_market_subscription(ws->id(), key)) co_return;
    auto call = provider.unsubscribe(key);
    const std::exception_ptr failure = co_await failure_of(std::move(call));
    if (failure) warn_item_failure("Unsubscribe error for {}: {}", protocol::text_of(item), failure);
}

asio::awaitable<void> TickwellServer::_subscribe_account(std::shared_ptr<http::WebSocket> ws, Json item) {
    const protocol::SubscribeItem request = protocol::subscribe_item(item, "account");
    if (protocol::is_empty(request.target)) co_return;
    const std::string account = protocol::text_of(request.target);
    const std::string reply_account = protocol::upper_text(request.target);
    const std::string key = HoldBook::_key(request.target);
    bool retained = false;
    std::exception_ptr failure;
    try {
        retained = holds_._retain_account_subscription(ws->id(), key);
        if (wants_pnl(request.fields)) {
            co_await provider.subscribe_pnl(account);
            const std::optional<Json> pnl = provider.get_pnl_snapshot(account);
            const Json fields = has_content(pnl) ? protocol::pnl_account_fields(*pnl) : Json::object();
            if (!fields.empty()) co_await ws->send(protocol::account_message(reply_account, fields));
        }
        co_await provider.subscribe_account(account, request.fields);
        const std::optional<Json> snapshot = provider.get_account_snapshot(account);
        const Json fields = has_content(snapshot) ? protocol::account_reply_fields(*snapshot) : Json::object();
        if (!fields.empty()) co_await ws->send(protocol::account_message(reply_account, fields));
    } catch (...) {
        failure = current_failure();
    }
    if (!failure) co_return;
    if (retained) holds_._release_account_subscription(ws->id(), key);
    log_subscribe_failure(ItemKind::account, account, failure);
    co_await ws->send(protocol::account_error(request.target, protocol::failure_message(failure)));
}

asio::awaitable<void> TickwellServer::_unsubscribe_account(std::shared_ptr<http::WebSocket> ws, Json item) {
    const std::string key = HoldBook::_key(item);
    if (!holds_._release_account_subscription(ws->id(), key)) co_return;
    const std::exception_ptr failure = co_await _unsubscribe_account_and_pnl(key);
    if (failure) warn_item_failure("Account unsubscribe error for {}: {}", protocol::text_of(item), failure);
}

asio::awaitable<std::exception_ptr> TickwellServer::_unsubscribe_account_and_pnl(std::string key) {
    auto values = provider.unsubscribe_account(key);
    std::exception_ptr failure = co_await failure_of(std::move(values));
    if (failure) co_return failure;
    auto pnl = provider.unsubscribe_pnl(key);
    co_return co_await failure_of(std::move(pnl));
}

asio::awaitable<void> TickwellServer::_subscribe_position(std::shared_ptr<http::WebSocket> ws, Json item) {
    const protocol::PositionItem request = protocol::position_item(item);
    if (protocol::is_empty(request.account)) co_return;
    const std::string account = protocol::text_of(request.account);
    const std::string key = HoldBook::_key(request.account);
    std::optional<std::string> symbol;
    if (!request.symbol.is_null()) symbol = protocol::text_of(request.symbol);
    bool added = false;
    std::exception_ptr failure;
    try {
        added = holds_._retain_position_subscription(ws->id(), key, request.symbol);
        co_await provider.subscribe_position(account, symbol);
        if (!protocol::is_empty(request.symbol)) {
            std::optional<Json> record = provider.get_position_snapshot(account, *symbol);
            if (!record || record->is_null()) record = protocol::default_position_record();
            if (!protocol::is_empty(*record)) {
                co_await ws->send(protocol::position_message(protocol::upper_text(request.account),
                                                             protocol::upper_text(request.symbol), *record));
            }
        }
    } catch (...) {
        failure = current_failure();
    }
    if (!failure) co_return;
    if (added) holds_._release_position_subscription(ws->id(), key, request.symbol);
    log_subscribe_failure(ItemKind::position, account, failure);
    co_await ws->send(
        protocol::position_error(request.account, request.symbol, protocol::failure_message(failure)));
}

asio::awaitable<void> TickwellServer::_unsubscribe_position(std::shared_ptr<http::WebSocket> ws, Json item) {
    const protocol::PositionItem request = protocol::position_item(item);
    if (protocol::is_empty(request.account)) co_return;
    const std::string key = HoldBook::_key(request.account);
    if (!holds_._release_position_subscription(ws->id(), key, request.symbol)) co_return;
    auto call = provider.unsubscribe_position(key, std::nullopt);
    const std::exception_ptr failure = co_await failure_of(std::move(call));
    if (failure) {
        warn_item_failure("Position unsubscribe error for {}: {}", protocol::text_of(request.account), failure);
    }
}

}  // namespace tickwell::server
