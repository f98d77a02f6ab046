#include "server/tickwell_server.hpp"

#include "common/async_failure.hpp"
#include "common/errors.hpp"
#include "common/event_loop.hpp"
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

// The requested fields as account tags: lower-cased, as the provider keeps them.
std::vector<std::string> field_tags(const providers::FieldList& fields) {
    std::vector<std::string> tags;
    if (fields) {
        for (const std::string& field : *fields) tags.push_back(text::to_lower_ascii(field));
    }
    return tags;
}

// Refuses fields beyond what one connection may request of one account, or in all, or beyond
// what all connections together may request.
void check_field_room(const HoldBook& holds, ConnectionId ws, const std::string& account_key,
                      const std::vector<std::string>& tags) {
    switch (holds._field_room(ws, account_key, tags)) {
        case HoldBook::FieldRoom::fits:
            return;
        case HoldBook::FieldRoom::account_full:
            throw InvalidArgumentError(
                fmt::format("Too many fields requested for one account: at most {}",
                            holds._limits().account_fields));
        case HoldBook::FieldRoom::connection_full:
            throw InvalidArgumentError(fmt::format("Too many fields requested: at most {} in all",
                                                   holds._limits().connection_fields));
        case HoldBook::FieldRoom::total_full:
            throw InvalidArgumentError(
                fmt::format("Too many fields requested by all clients: at most {}",
                            holds._limits().requested_fields));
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
    const protocol::ClientFrame frame = protocol::parse_client_frame(raw);
    if (!frame.request) {
        co_await ws->send(protocol::frame_error(frame.fault));
        co_return;
    }
    for (const RequestList& list : REQUEST_LISTS) {
        // Each list is read when its turn comes: a list that is no list ends the frame there.
        for (const Json& item : protocol::request_list(*frame.request, list.name)) {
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
    std::vector<std::string> added_fields;
    std::exception_ptr failure;
    try {
        // Nothing is held or asked of the provider for a text that is too long, a new name
        // beyond the kind's cap or fields beyond the connection's share.
        check_lengths(kind.target_name, *request);
        key = HoldBook::_key(request->target);
        if (!kind.has_room(_holds, key, request->symbol))
            throw InvalidArgumentError(
                fmt::format("{}: at most {}", kind.too_many, _holds._limits().*kind.cap));
        const std::vector<std::string> tags =
            kind.holds_fields ? field_tags(request->fields) : std::vector<std::string>{};
        if (!tags.empty()) check_field_room(_holds, ws->id(), key, tags);
        retained = kind.retain(_holds, ws->id(), key, request->symbol);
        added_fields = _holds._retain_account_fields(ws->id(), key, tags);
        // The provider's operations on one key never interleave: a release of it under way
        // ends first.
        co_await _releases.wait_until_none(kind.key_kind, key);
        co_await (this->*kind.subscribe)(*ws, *request);
    } catch (...) {
        failure = current_failure();
    }
    if (!failure) co_return;
    const std::string subject = protocol::text_of(request->target);
    // Dropped and let go in one step: a cancellation of this connection that has come
    // meanwhile ends the wait below, never the release.
    LetGo what{&kind, key, retained && kind.release(_holds, ws->id(), key, request->symbol),
               _holds._release_account_fields(ws->id(), key, added_fields), ws->id()};
    const auto released = _start_release(std::move(what), kind.unsubscribe_failure, subject);
    co_await released->outcome();
    _log_subscribe_failure(kind, subject, failure);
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
    const bool last = kind.release(_holds, ws->id(), key, request->symbol);
    std::vector<std::string> fields =
        kind.holds_fields ? _holds._drop_account_fields(ws->id(), key) : std::vector<std::string>{};
    LetGo what{&kind, std::move(key), last, std::move(fields), ws->id()};
    const auto released = _start_release(std::move(what), kind.unsubscribe_failure,
                                         protocol::text_of(request->target));
    co_await released->outcome();
}

void TickwellServer::_log_subscribe_failure(const ItemKind& kind, const std::string& subject,
                                            const std::exception_ptr& failure) {
    if (is_invalid_argument(failure)) {
        warn_item_failure(kind.client_failure, subject, failure);
    } else if (item_failure_lines().admit()) {
        kind.log_unexpected_failure(text::clip_for_log(subject), failure);
    }
}

std::shared_ptr<SharedOutcome> TickwellServer::_start_release(LetGo what,
                                                              ItemKind::LogLine failure_line,
                                                              std::string subject) {
    const auto executor = EventLoop::current()->executor();
    if (!what.whole && what.fields.empty()) {
        auto nothing = std::make_shared<SharedOutcome>(executor);
        nothing->finish(nullptr);
        return nothing;
    }
    KeyReleases::Turn turn = _releases.enter(what.kind->key_kind, what.key, executor);
    return _tasks.spawn(
        executor,
        _release_in_turn(std::move(turn), std::move(what), failure_line, std::move(subject)),
        "release");
}

asio::awaitable<void> TickwellServer::_release_in_turn(KeyReleases::Turn turn, LetGo what,
                                                       ItemKind::LogLine failure_line,
                                                       std::string subject) {
    const ItemKind& kind = *what.kind;
    co_await turn.ready();
    std::exception_ptr failure;
    if (what.whole) {
        // Another connection may have taken the key up meanwhile; its subscription stays.
        if ((_holds.*kind.is_held)(what.key)) co_return;
        failure = co_await (this->*kind.unsubscribe)(what.key, what.requester);
    } else {
        // Fields of an account whose last hold has gone since go with the whole account.
        if (!_holds._account_is_held(what.key)) co_return;
        std::erase_if(what.fields, [&](const std::string& tag) {
            return _holds._field_is_requested(what.key, tag);
        });
        if (what.fields.empty()) co_return;
        failure =
            co_await _unsubscribe_account_fields(what.key, std::move(what.fields), what.requester);
    }
    if (failure) warn_item_failure(failure_line, subject, failure);
}

// Every release starts in the step that gives up the holds, before anything is awaited: a
// second cancellation of the clean-up (a stop) ends only its wait for them.
asio::awaitable<void> TickwellServer::_release_ws_subscriptions(ConnectionId ws) {
    static const ItemKind* const kinds[] = {&MARKET_ITEMS, &ACCOUNT_ITEMS, &POSITION_ITEMS};
    HoldBook::Released released = _holds._release_connection(ws);
    std::vector<std::shared_ptr<SharedOutcome>> releases;
    for (const ItemKind* kind : kinds) {
        for (const std::string& key : released.*(kind->released)) {
            LetGo what{kind, key, true, {}, ws};
            releases.push_back(_start_release(std::move(what), kind->disconnect_failure, key));
        }
    }
    for (auto& [key, fields] : released.account_fields) {
        LetGo what{&ACCOUNT_ITEMS, key, false, std::move(fields), ws};
        releases.push_back(_start_release(std::move(what), ACCOUNT_ITEMS.disconnect_failure, key));
    }
    for (const auto& release : releases) co_await release->outcome();
}

}  // namespace tickwell::server
