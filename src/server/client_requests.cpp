#include "server/tickwell_server.hpp"

#include "common/async_failure.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "server/async_outcomes.hpp"
#include "server/client_frames.hpp"
#include "server/client_log_lines.hpp"
#include "server/http/websocket.hpp"
#include "server/item_kind.hpp"
#include "server/limits.hpp"
#include "server/messages.hpp"

// The processing of one client frame: lengths and caps are checked before anything is done
// with a text, holds are taken before the provider is asked, replies go to the sending client,
// subscribe failures are logged and answered, unsubscribe failures only logged. Whatever ends
// a hold (an unsubscribe, a failed subscribe, the end of the connection), the provider lets go
// of a name when the last hold on it has gone.
namespace tickwell::server {

namespace asio = boost::asio;

namespace {

bool is_too_long(const Json& text) { return protocol::text_size(text) > limits::MAX_NAME_BYTES; }

// Refuses a client text of `bytes` that is longer than a subscribe may name, without
// repeating it and before anything else is done with it.
void check_length(std::size_t bytes, std::string_view name) {
    if (bytes > limits::MAX_NAME_BYTES) {
        throw InvalidArgumentError(
            fmt::format("{} is longer than {} bytes", name, limits::MAX_NAME_BYTES));
    }
}

void check_lengths(std::string_view target_name, const RequestItem& request) {
    check_length(protocol::text_size(request.target), target_name);
    if (!request.symbol.is_null()) check_length(protocol::text_size(request.symbol), "Symbol");
    if (request.fields) {
        for (const std::string& field : *request.fields) check_length(field.size(), "Field");
    }
}

}  // namespace

struct TickwellServer::RequestList {
    std::string_view name;
    const ItemKind* kind;
    bool subscribe;
};

const TickwellServer::RequestList TickwellServer::REQUEST_LISTS[6] = {
    {"subscribe", &MARKET_ITEMS, true},
    {"unsubscribe", &MARKET_ITEMS, false},
    {"account_subscribe", &ACCOUNT_ITEMS, true},
    {"account_unsubscribe", &ACCOUNT_ITEMS, false},
    {"position_subscribe", &POSITION_ITEMS, true},
    {"position_unsubscribe", &POSITION_ITEMS, false},
};

asio::awaitable<void> TickwellServer::_handle_ws_message(std::shared_ptr<http::WebSocket> ws,
                                                         std::string raw) {
    const std::optional<Json> request = protocol::parse_client_frame(raw);
    if (!request) {
        co_await ws->send(protocol::invalid_json_error());
        co_return;
    }
    for (const RequestList& list : REQUEST_LISTS) {
        // Each list is read when its turn comes: a list that is no list ends the frame there.
        for (const Json& item : protocol::request_list(*request, list.name)) {
            ws->ensure_open();  // nothing more for a client that has gone
            if (list.subscribe) {
                co_await _subscribe_item(*list.kind, ws, item);
            } else {
                co_await _unsubscribe_item(*list.kind, ws, item);
            }
        }
    }
}

asio::awaitable<void> TickwellServer::_subscribe_item(const ItemKind& kind,
                                                      std::shared_ptr<http::WebSocket> ws,
                                                      Json item) {
    const std::optional<RequestItem> request = kind.read_subscribe(item);
    if (!request) co_return;
    std::string key;
    bool retained = false;
    bool at_provider = false;
    std::exception_ptr failure;
    try {
        // Nothing is held or asked of the provider for a text that is too long or a new
        // name beyond the kind's cap.
        check_lengths(kind.target_name, *request);
        key = HoldBook::_key(request->target);
        if (!kind.has_room(_holds, key, request->symbol))
            throw InvalidArgumentError(
                fmt::format("{}: at most {}", kind.too_many, _holds._limits().*kind.cap));
        retained = kind.retain(_holds, ws->id(), key, request->symbol);
        co_await (this->*kind.subscribe)(*ws, *request, at_provider);
    } catch (...) {
        failure = current_failure();
    }
    if (!failure) co_return;
    const std::string subject = protocol::text_of(request->target);
    if (retained && kind.release(_holds, ws->id(), key, request->symbol) && at_provider)
        co_await _unsubscribe_unheld(kind, std::move(key), kind.unsubscribe_failure, subject);
    // The item's own text at WARNING for a client error, the traceback at ERROR for anything
    // else; the item's text is cut to a bounded length.
    if (is_invalid_argument(failure)) {
        warn_item_failure(kind.client_failure, subject, failure);
    } else if (item_failure_lines().admit()) {
        kind.log_unexpected_failure(text::clip_for_log(subject), failure);
    }
    co_await ws->send(kind.error_frame(*request, protocol::failure_message(failure)));
}

asio::awaitable<void> TickwellServer::_unsubscribe_item(const ItemKind& kind,
                                                        std::shared_ptr<http::WebSocket> ws,
                                                        Json item) {
    const std::optional<RequestItem> request = kind.read_unsubscribe(item);
    if (!request) co_return;
    // No hold names a text over the length bound.
    if (is_too_long(request->target) ||
        (!request->symbol.is_null() && is_too_long(request->symbol)))
        co_return;
    std::string key = HoldBook::_key(request->target);
    if (!kind.release(_holds, ws->id(), key, request->symbol)) co_return;
    co_await _unsubscribe_unheld(kind, std::move(key), kind.unsubscribe_failure,
                                 protocol::text_of(request->target));
}

asio::awaitable<void> TickwellServer::_unsubscribe_unheld(const ItemKind& kind, std::string key,
                                                          ItemKind::LogLine failure_line,
                                                          std::string subject) {
    // Another client may have taken the key up while earlier provider calls were awaited;
    // its subscription stays.
    if ((_holds.*kind.is_held)(key)) co_return;
    const std::exception_ptr failure = co_await (this->*kind.unsubscribe)(key);
    if (failure) warn_item_failure(failure_line, subject, failure);
}

asio::awaitable<void> TickwellServer::_release_ws_subscriptions(ConnectionId ws) {
    static const ItemKind* const kinds[] = {&MARKET_ITEMS, &ACCOUNT_ITEMS, &POSITION_ITEMS};
    const HoldBook::Released released = _holds._release_connection(ws);
    for (const ItemKind* kind : kinds) {
        for (const std::string& key : released.*(kind->released))
            co_await _unsubscribe_unheld(*kind, key, kind->disconnect_failure, key);
    }
}

}  // namespace tickwell::server
