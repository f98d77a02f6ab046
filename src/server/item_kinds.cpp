/*
 * Supplies the tables that let one common flow serve markets, accounts and positions, and the
 * provider calls those tables point to. A reader turns a JSON item into a RequestItem, which then
 * goes to the table's subscribe member and, on failure, to its error frame. Each subscribe awaits
 * the provider first and only then reads its snapshot to send to the client. Subscribes let
 * failures escape as exceptions, while unsubscribes return them as an exception_ptr. Since awaits
 * let other work run in between, holds seen before one may have changed after it.
 */
#include "server/item_kind.hpp"

#include "common/async_failure.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "server/async_outcomes.hpp"
#include "server/client_frames.hpp"
#include "server/http/websocket.hpp"
#include "server/messages.hpp"

#include <algorithm>

// The three kinds of item and their parts at the provider. The provider receives symbols and
// accounts as the client wrote them (as text) when subscribing, and their keys when
// unsubscribing.
namespace tickwell::server {

namespace asio = boost::asio;

namespace {

log::Logger& logger() { return log::get("server"); }

// The P&L part of an account subscribe is wanted when no field was requested, or when a
// requested field names one of the P&L fields.
bool wants_pnl(const providers::FieldList& fields) {
    // No list and an empty list differ: without a list the result is true, while a list with no
    // entries gives false, because any_of over an empty range is false.
    return !fields || std::any_of(fields->begin(), fields->end(), [](const std::string& field) {
        return protocol::is_pnl_field_name(field);
    });
}

// Treats a missing record and an empty one alike; the presence test must come first, as it guards
// the dereference.
bool has_content(const std::optional<Json>& record) {
    return record && !protocol::is_empty(*record);
}

// A subscribe or account_subscribe item, which names nothing when its target is empty.
std::optional<RequestItem> read_keyed_subscribe(const Json& item, std::string_view member) {
    // The emptiness test has to precede the move of the target. The null symbol marks an item that
    // is not a position.
    protocol::SubscribeItem request = protocol::subscribe_item(item, member);
    if (protocol::is_empty(request.target)) return std::nullopt;
    return RequestItem{std::move(request.target), nullptr, std::move(request.fields)};
}

// An unsubscribe or account_unsubscribe item is the symbol or account itself.
std::optional<RequestItem> read_keyed_unsubscribe(const Json& item) {
    // The whole item becomes the target, with no emptiness test, so this reader always yields a
    // request. The absent field list is fine here, as an unsubscribe item carries none.
    return RequestItem{item, nullptr, std::nullopt};
}

// A position item, either way, which names nothing when its account is empty.
std::optional<RequestItem> read_position(const Json& item) {
    // Only the account decides whether the item counts. An empty or null symbol is passed on, and
    // the subscribe below handles it.
    protocol::PositionItem request = protocol::position_item(item);
    if (protocol::is_empty(request.account)) return std::nullopt;
    return RequestItem{std::move(request.account), std::move(request.symbol), std::nullopt};
}

}  // namespace

// Designated initialisers must stay in the order in which ItemKind declares its members. The
// lambdas must capture nothing, since they are stored as plain function pointers; the hold
// functions drop the symbol, which only positions use.
const TickwellServer::ItemKind TickwellServer::MARKET_ITEMS = {
    .key_kind = KeyReleases::Kind::instrument,
    .read_subscribe = [](const Json& item) { return read_keyed_subscribe(item, "symbol"); },
    .read_unsubscribe = read_keyed_unsubscribe,
    .target_name = "Symbol",
    .has_room = [](const HoldBook& holds, const std::string& key,
                   const Json&) { return holds._has_room_for_market(key); },
    .cap = &HoldLimits::instruments,
    .too_many = "Too many instruments subscribed",
    .retain = [](HoldBook& holds, ConnectionId ws, const std::string& key,
                 const Json&) { return holds._retain_market_subscription(ws, key); },
    .release = [](HoldBook& holds, ConnectionId ws, const std::string& key,
                  const Json&) { return holds._release_market_subscription(ws, key); },
    .holds_fields = false,
    .subscribe = &TickwellServer::_subscribe_market_at_provider,
    .unsubscribe = &TickwellServer::_unsubscribe_market_at_provider,
    .error_frame =
        [](const RequestItem& request, std::string_view message) {
            return protocol::market_error(request.target, message);
        },
    .client_failure = "Subscribe error for {}: {}",
    .log_unexpected_failure =
        [](const std::string& subject, const std::exception_ptr& failure) {
            logger().exception(failure, "Unexpected subscribe error for {}", subject);
        },
    .unsubscribe_failure = "Unsubscribe error for {}: {}",
    .disconnect_failure = "Unsubscribe error for {} during disconnect: {}",
    .released = &HoldBook::Released::markets,
    .is_held = &HoldBook::_market_is_held,
};

// Differs from the market table in more than names: connections hold the fields they ask for, and
// the unsubscribe has two steps, account values and then P&L.
const TickwellServer::ItemKind TickwellServer::ACCOUNT_ITEMS = {
    .key_kind = KeyReleases::Kind::account,
    .read_subscribe = [](const Json& item) { return read_keyed_subscribe(item, "account"); },
    .read_unsubscribe = read_keyed_unsubscribe,
    .target_name = "Account",
    .has_room = [](const HoldBook& holds, const std::string& key,
                   const Json&) { return holds._has_room_for_account(key); },
    .cap = &HoldLimits::accounts,
    .too_many = "Too many accounts subscribed",
    .retain = [](HoldBook& holds, ConnectionId ws, const std::string& key,
                 const Json&) { return holds._retain_account_subscription(ws, key); },
    .release = [](HoldBook& holds, ConnectionId ws, const std::string& key,
                  const Json&) { return holds._release_account_subscription(ws, key); },
    .holds_fields = true,
    .subscribe = &TickwellServer::_subscribe_account_at_provider,
    .unsubscribe = &TickwellServer::_unsubscribe_account_and_pnl,
    .error_frame =
        [](const RequestItem& request, std::string_view message) {
            return protocol::account_error(request.target, message);
        },
    .client_failure = "Account subscribe error for {}: {}",
    .log_unexpected_failure =
        [](const std::string& subject, const std::exception_ptr& failure) {
            logger().exception(failure, "Unexpected account subscribe error for {}", subject);
        },
    .unsubscribe_failure = "Account unsubscribe error for {}: {}",
    .disconnect_failure = "Account unsubscribe error for {} during disconnect: {}",
    .released = &HoldBook::Released::accounts,
    .is_held = &HoldBook::_account_is_held,
};

// One reader serves both directions, as both item shapes are the same. Holds are taken per key and
// symbol, but is_held and the provider's unsubscribe go by the key alone, so the account is let go
// as a whole.
const TickwellServer::ItemKind TickwellServer::POSITION_ITEMS = {
    .key_kind = KeyReleases::Kind::position,
    .read_subscribe = read_position,
    .read_unsubscribe = read_position,
    .target_name = "Account",
    .has_room = [](const HoldBook& holds, const std::string& key,
                   const Json& symbol) { return holds._has_room_for_position(key, symbol); },
    .cap = &HoldLimits::position_interests,
    .too_many = "Too many positions subscribed",
    .retain =
        [](HoldBook& holds, ConnectionId ws, const std::string& key, const Json& symbol) {
            return holds._retain_position_subscription(ws, key, symbol);
        },
    .release =
        [](HoldBook& holds, ConnectionId ws, const std::string& key, const Json& symbol) {
            return holds._release_position_subscription(ws, key, symbol);
        },
    .holds_fields = false,
    .subscribe = &TickwellServer::_subscribe_position_at_provider,
    .unsubscribe = &TickwellServer::_unsubscribe_position_at_provider,
    .error_frame =
        [](const RequestItem& request, std::string_view message) {
            return protocol::position_error(request.target, request.symbol, message);
        },
    .client_failure = "Position subscribe error for {}: {}",
    .log_unexpected_failure =
        [](const std::string& subject, const std::exception_ptr& failure) {
            // Unlike the other two kinds, the message itself also carries the failure's text,
            // clipped for the log.
            logger().exception(failure, "Unexpected position subscribe error for {}: {}", subject,
                               text::clip_for_log(exception_text(failure)));
        },
    .unsubscribe_failure = "Position unsubscribe error for {}: {}",
    .disconnect_failure = "Position unsubscribe error for {} during disconnect: {}",
    .released = &HoldBook::Released::positions,
    .is_held = &HoldBook::_position_account_is_held,
};

// A failed provider subscribe throws out of here before anything is sent. Both parameters are
// references kept across suspensions, so the caller must keep them alive until this has finished.
asio::awaitable<void> TickwellServer::_subscribe_market_at_provider(http::WebSocket& ws,
                                                                    const RequestItem& request) {
    const std::string symbol = protocol::text_of(request.target);
    co_await provider.subscribe(symbol, request.fields, ws.id());
    const std::optional<Json> snapshot = provider.get_snapshot(symbol);
    // The reply repeats the target as the client's own JSON value, not the text passed to the
    // provider.
    if (has_content(snapshot))
        co_await ws.send(protocol::market_snapshot_message(request.target, *snapshot));
}

// The key is taken by value so that the coroutine's frame owns it while the provider call is
// suspended.
asio::awaitable<std::exception_ptr> TickwellServer::_unsubscribe_market_at_provider(
    std::string key, ConnectionId requester) {
    auto call = provider.unsubscribe(key, requester);
    co_return co_await failure_of(std::move(call));
}

// P&L comes first when wanted, and a failure there skips the account values altogether. A request
// for P&L fields alone still subscribes to the account values, with the same field list.
asio::awaitable<void> TickwellServer::_subscribe_account_at_provider(http::WebSocket& ws,
                                                                     const RequestItem& request) {
    const std::string account = protocol::text_of(request.target);
    const std::string reply_account = protocol::upper_text(request.target);
    if (wants_pnl(request.fields)) {
        co_await provider.subscribe_pnl(account, ws.id());
        const std::optional<Json> pnl = provider.get_pnl_snapshot(account);
        // A missing or empty snapshot becomes an empty object, so the one test below covers both
        // that case and a record that yields no fields.
        const Json fields = has_content(pnl) ? protocol::pnl_account_fields(*pnl) : Json::object();
        if (!fields.empty()) co_await ws.send(protocol::account_message(reply_account, fields));
    }
    co_await provider.subscribe_account(account, request.fields, ws.id());
    const std::optional<Json> snapshot = provider.get_account_snapshot(account);
    const Json fields =
        has_content(snapshot) ? protocol::account_reply_fields(*snapshot) : Json::object();
    if (!fields.empty()) co_await ws.send(protocol::account_message(reply_account, fields));
}

// The account's values, then (only when that succeeded, and while nobody has taken the account
// up again meanwhile) its P&L.
asio::awaitable<std::exception_ptr> TickwellServer::_unsubscribe_account_and_pnl(
    std::string key, ConnectionId requester) {
    // No field list is given, so the call is not limited to particular fields, unlike the one in
    // _unsubscribe_account_fields.
    auto values = provider.unsubscribe_account(key, std::nullopt, requester);
    std::exception_ptr failure = co_await failure_of(std::move(values));
    // The hold is looked up again because another connection may have subscribed during the await.
    // In that case the null failure is returned, which reports success and leaves the P&L running.
    if (failure || _holds._account_is_held(key)) co_return failure;
    auto pnl = provider.unsubscribe_pnl(key, requester);
    co_return co_await failure_of(std::move(pnl));
}

// Drops only the listed fields of an account and leaves its P&L alone. Key and list are owned by
// the coroutine's frame.
asio::awaitable<std::exception_ptr> TickwellServer::_unsubscribe_account_fields(
    std::string key, std::vector<std::string> fields, ConnectionId requester) {
    auto call = provider.unsubscribe_account(key, std::move(fields), requester);
    co_return co_await failure_of(std::move(call));
}

asio::awaitable<void> TickwellServer::_subscribe_position_at_provider(http::WebSocket& ws,
                                                                      const RequestItem& request) {
    const std::string account = protocol::text_of(request.target);
    std::optional<std::string> symbol;
    // A null symbol stays absent instead of being turned into text, so the provider can tell it
    // from a named one.
    if (!request.symbol.is_null()) symbol = protocol::text_of(request.symbol);
    co_await provider.subscribe_position(account, symbol, ws.id());
    // Without a symbol there is no single position to report, so the subscribe ends with no reply.
    // This return also protects the dereference of the optional symbol below, which is unset for a
    // null one.
    if (protocol::is_empty(request.symbol)) co_return;
    std::optional<Json> record = provider.get_position_snapshot(account, *symbol);
    // A position the provider has no record of is answered with the default record. A record that
    // exists but is empty is not replaced, and then nothing is sent.
    if (!record || record->is_null()) record = protocol::default_position_record();
    if (!protocol::is_empty(*record)) {
        co_await ws.send(protocol::position_message(protocol::upper_text(request.target),
                                                    protocol::upper_text(request.symbol), *record));
    }
}

asio::awaitable<std::exception_ptr> TickwellServer::_unsubscribe_position_at_provider(
    std::string key, ConnectionId requester) {
    // The absent symbol makes this cover the account's positions as a whole, matching a key that
    // no longer has any hold.
    auto call = provider.unsubscribe_position(key, std::nullopt, requester);
    co_return co_await failure_of(std::move(call));
}

}  // namespace tickwell::server
