#pragma once

#include "common/json.hpp"
#include "providers/base.hpp"
#include "server/hold_book.hpp"
#include "server/tickwell_server.hpp"

#include <fmt/core.h>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickwell::server {

// One item of a request list as the flows of every kind see it: the symbol or account as the
// client wrote it, which names the hold; a position item's symbol as written (null for the
// other kinds); the fields that a subscribe asks for.
struct RequestItem {
    Json target;
    Json symbol;
    providers::FieldList fields;
};

// What sets one kind of item (symbols, accounts, positions) apart in the subscribe,
// unsubscribe and disconnect flows, which are otherwise the same for all three.
struct TickwellServer::ItemKind {
    // Nothing for an item that names nothing, which the flow then skips.
    using Reader = std::optional<RequestItem> (*)(const Json& item);
    using HoldChange = bool (*)(HoldBook& holds, ConnectionId ws, const std::string& key,
                                const Json& symbol);
    using LogLine = ItemLogLine;
    using RoomCheck = bool (*)(const HoldBook& holds, const std::string& key, const Json& symbol);

    // The kind of key that the releases at the provider are ordered by.
    KeyReleases::Kind key_kind;
    Reader read_subscribe;
    Reader read_unsubscribe;
    // What the item's symbol or account is called in the refusal of an over-long text.
    std::string_view target_name;
    // Whether the hold that a subscribe would take keeps the kind within its cap, the limit
    // `cap`; a subscribe beyond it is refused with `too_many` followed by that limit.
    RoomCheck has_room;
    std::size_t HoldLimits::*cap;
    std::string_view too_many;
    HoldChange retain;
    HoldChange release;
    // Whether a connection's subscribe holds the fields it requests (accounts do).
    bool holds_fields;
    // Subscribes at the provider and sends the client what the provider already has. Whatever
    // fails, the key is let go at the provider once no hold is left.
    boost::asio::awaitable<void> (TickwellServer::*subscribe)(http::WebSocket& ws,
                                                              const RequestItem& request);
    // Unsubscribes a key that no connection holds any more, for `requester`; the failure, if
    // any.
    boost::asio::awaitable<std::exception_ptr> (TickwellServer::*unsubscribe)(
        std::string key, ConnectionId requester);
    // The reply to a failed subscribe.
    std::string (*error_frame)(const RequestItem& request, std::string_view message);
    // A failed subscribe that is the client's doing: a WARNING with the item's text and the
    // failure's text.
    LogLine client_failure;
    // Any other failed subscribe: an ERROR with the traceback.
    void (*log_unexpected_failure)(const std::string& subject, const std::exception_ptr& failure);
    // A failed unsubscribe, of a client's request and of a disconnect.
    LogLine unsubscribe_failure;
    LogLine disconnect_failure;
    // The keys of this kind whose last hold went with a connection.
    std::vector<std::string> HoldBook::Released::*released;
    // Whether a key of this kind is held again, by another connection.
    bool (HoldBook::*is_held)(const std::string& key) const;
};

}  // namespace tickwell::server
