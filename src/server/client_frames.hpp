#pragma once

#include "common/errors.hpp"
#include "common/json.hpp"
#include "providers/base.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tickwell::server::protocol {

// Why a client frame has no value: its text is not valid JSON, or an array or object in it
// opens deeper than limits::MAX_FRAME_DEPTH (the parse stops there, whatever follows).
enum class FrameFault { not_json, too_deep };

// One client frame as read: its JSON value, or why it has none.
struct ClientFrame {
    std::optional<Json> request;
    FrameFault fault = FrameFault::not_json;  // when there is no request
};

// Reads one client frame. Members keep the order in which they stand in the frame; when a key
// occurs twice in one object, its last value counts, in the key's first place. Never recurses
// over the input.
ClientFrame parse_client_frame(std::string_view raw);

// A frame that is JSON but no request: the connection ends for it.
class RefusedFrame : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The list under `key` of a parsed request; an empty list when the key is absent. Throws
// RefusedFrame when the request is not an object or the value is not a list.
const Json& request_list(const Json& request, std::string_view key);

// null, false, a number equal to zero, and an empty text, list or object are empty.
bool is_empty(const Json& value);

// The one rule that turns a client value into text: a text stays as it is, anything else
// is written as compact JSON (42 gives "42", 2.5 gives "2.5", true gives "true").
std::string text_of(const Json& value);

// The length in bytes of text_of(value), without a copy of a text.
std::size_t text_size(const Json& value);

// text_of(value) upper-cased with the full Unicode mapping; surrounding spaces are kept.
std::string upper_text(const Json& value);

// An item of `subscribe` or `account_subscribe`: the symbol or account as sent, and the
// requested fields (one element when the object form names a non-empty `field`).
struct SubscribeItem {
    Json target;
    providers::FieldList fields;
};
// `member` is "symbol" for `subscribe` and "account" for `account_subscribe`.
SubscribeItem subscribe_item(const Json& item, std::string_view member);

// An item of `position_subscribe` or `position_unsubscribe`: the account as sent and the
// symbol as sent (null when absent).
struct PositionItem {
    Json account;
    Json symbol;
};
PositionItem position_item(const Json& item);

}  // namespace tickwell::server::protocol
