/*
 * Builds the JSON texts that go to clients, and the field records that some of them carry. Apart
 * from the market batch, which is written straight into a string, a message is an object with a
 * single key: the symbol for a snapshot, otherwise a name with a leading underscore. The error
 * messages share "_error" and are told apart by the keys of their bodies.
 */
#include "server/messages.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "server/client_frames.hpp"
#include "server/limits.hpp"

#include <fmt/core.h>

namespace tickwell::server::protocol {

namespace {

std::string wire(const Json& message) { return json::write(message, json::Style::Wire); }

Json keyed(std::string_view key, Json value) {
    Json message = Json::object();
    message[std::string(key)] = std::move(value);
    return message;
}

}  // namespace

std::string status_message(bool connected) {
    return wire(keyed("_status", connected ? "connected" : "disconnected"));
}

std::string market_snapshot_message(const Json& symbol_as_sent, const Json& fields) {
    return wire(keyed(text_of(symbol_as_sent), fields));
}

// Appends each symbol and its fields to one string, in the map's order, without first copying the
// records into a combined object. Two symbols give {"A": {...}, "B": {...}}, and an empty map
// gives {}.
std::string market_batch_message(const OrderedMap<std::string, Json>& updates) {
    std::string out = "{";
    bool first = true;
    for (const auto& [symbol, fields] : updates) {
        if (!first) out += ", ";
        first = false;
        json::append_quoted(out, symbol);
        out += ": ";
        json::write_to(out, fields, json::Style::Wire);
    }
    out += '}';
    return out;
}

std::string account_message(std::string_view account, const Json& fields) {
    Json body = Json::object();
    body["account"] = account;
    body["fields"] = fields;
    return wire(keyed("_account", std::move(body)));
}

std::string position_message(std::string_view account, std::string_view symbol,
                             const Json& fields) {
    Json body = Json::object();
    body["account"] = account;
    body["symbol"] = symbol;
    body["fields"] = fields;
    return wire(keyed("_position", std::move(body)));
}

std::string frame_error(FrameFault fault) {
    Json body = Json::object();
    // The symbol is null because a frame that could not be parsed names none.
    body["symbol"] = nullptr;
    body["message"] =
        fault == FrameFault::too_deep
            ? fmt::format("Message nested deeper than {} levels", limits::MAX_FRAME_DEPTH)
            : std::string("Invalid JSON");
    return wire(keyed("_error", std::move(body)));
}

std::string market_error(const Json& symbol_as_sent, std::string_view message) {
    Json body = Json::object();
    // Echoed as the JSON value the client sent, which need not be a string, so that the client can
    // match the error to its request.
    body["symbol"] = symbol_as_sent;
    body["message"] = message;
    return wire(keyed("_error", std::move(body)));
}

std::string account_error(const Json& account_as_sent, std::string_view message) {
    Json body = Json::object();
    body["account"] = account_as_sent;
    body["message"] = message;
    return wire(keyed("_error", std::move(body)));
}

std::string position_error(const Json& account_as_sent, const Json& symbol_as_sent,
                           std::string_view message) {
    Json body = Json::object();
    body["account"] = account_as_sent;
    // Named differently from the "symbol" of a market error, so a client can tell the two apart by
    // key.
    body["position_symbol"] = symbol_as_sent;
    body["message"] = message;
    return wire(keyed("_error", std::move(body)));
}

std::string failure_message(const std::exception_ptr& error) {
    const std::string text = exception_text(error);
    // Only an invalid argument's text stands alone; other failures are marked as internal.
    return is_invalid_argument(error) ? text : "Internal error: " + text;
}

Json pnl_account_fields(const Json& pnl) {
    Json fields = Json::object();
    if (!pnl.is_object()) return fields;
    for (const auto& [pnl_key, field_name] : detail::PNL_FIELD_TAGS) {
        const auto it = pnl.find(std::string(pnl_key));
        // A missing or null value leaves its field out, so the result may be empty but never holds
        // a null.
        if (it != pnl.end() && !it->is_null()) fields[std::string(field_name)] = *it;
    }
    return fields;
}

bool is_pnl_field_name(std::string_view name) {
    // Only the given name is trimmed and lowered, not the table's tags, so a tag has to be in
    // lower case to match.
    const std::string lowered = text::to_lower_ascii(text::trim_ascii(name));
    for (const auto& tag : detail::PNL_FIELD_TAGS) {
        if (lowered == tag.second) return true;
    }
    return false;
}

// Copies the snapshot without the fields whose names belong to profit and loss, whatever their
// case or surrounding blanks. A snapshot that is not an object gives an empty one.
Json account_reply_fields(const Json& snapshot) {
    Json fields = Json::object();
    if (!snapshot.is_object()) return fields;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
        if (!is_pnl_field_name(it.key())) fields[it.key()] = it.value();
    }
    return fields;
}

Json default_position_record() {
    Json record = Json::object();
    record["position"] = 0;
    // Null rather than 0, so that having no cost basis differs from a cost of zero.
    record["costbasis"] = nullptr;
    return record;
}

}  // namespace tickwell::server::protocol
