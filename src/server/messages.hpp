#pragma once

#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "server/client_frames.hpp"

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

// The frames that the server sends on /stream. Each builder returns the finished text of
// one frame, written in the wire style (", " and ": ", members in the order listed).
namespace tickwell::server::protocol {

namespace detail {
// P&L record key -> account field name under which clients receive it, in sending order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> PNL_FIELD_TAGS{{
    {"daily", "dailypnl"},
    {"realized", "realizedpnl"},
    {"unrealized", "unrealizedpnl"},
}};
}  // namespace detail

// {"_status": "connected"} or {"_status": "disconnected"}.
std::string status_message(bool connected);

// {SYMBOL: FIELDS}, keyed by the subscribe item's symbol as sent.
std::string market_snapshot_message(const Json& symbol_as_sent, const Json& fields);

// One member per symbol, in the map's order, each with its merged fields.
std::string market_batch_message(const OrderedMap<std::string, Json>& updates);

// {"_account": {"account": ACCOUNT, "fields": FIELDS}}.
std::string account_message(std::string_view account, const Json& fields);

// {"_position": {"account": ACCOUNT, "symbol": SYMBOL, "fields": FIELDS}}.
std::string position_message(std::string_view account, std::string_view symbol, const Json& fields);

// The error frames. Values "as sent" are echoed unchanged. A frame that has no value gets
// "Invalid JSON", or, when it nests too deep, a message that names the limit.
std::string frame_error(FrameFault fault);
std::string market_error(const Json& symbol_as_sent, std::string_view message);
std::string account_error(const Json& account_as_sent, std::string_view message);
std::string position_error(const Json& account_as_sent, const Json& symbol_as_sent,
                           std::string_view message);

// The text a client learns of a failed subscribe: an InvalidArgumentError's own text, or
// "Internal error: " followed by the text of any other failure.
std::string failure_message(const std::exception_ptr& error);

// The P&L values of a P&L record under the account field names, in PNL_FIELD_TAGS order;
// missing and null values are left out (a not-a-number value stays and is written as null).
Json pnl_account_fields(const Json& pnl);

// True when `name`, trimmed and lower-cased, is one of the three P&L field names.
bool is_pnl_field_name(std::string_view name);

// The account values of a subscribe reply: every member of the snapshot, in its order,
// except those whose key is a P&L field name.
Json account_reply_fields(const Json& snapshot);

// The position record of an account that holds none of the instrument.
Json default_position_record();

}  // namespace tickwell::server::protocol
