#pragma once

#include "common/json.hpp"
#include "providers/instruments.hpp"
#include "tws/account_records.hpp"

#include <string>
#include <string_view>

namespace tickwell::providers {

// Whether two PositionPayloads hold the same values, an unset number (NaN) counting as equal
// to another unset one.
bool same_position_payload(const Json& a, const Json& b);

// The instrument with its field names and values, for log lines.
std::string describe_instrument(const InstrumentSpec& instrument);

namespace detail {

// The PositionPayload of a broker position: `position` the integer 0 when closed, else the
// broker's number; `costbasis` the average cost.
Json _position_payload(const tws::Position& position);

// The instrument a position's contract names. Options need their symbol, right and expiry;
// futures keep the broker's expiry; a security type outside the known ones counts as a
// stock. An option that misses a part falls back to the symbol grammar (with
// `fut_exchange`) applied to the contract's symbol or local symbol, and a text the grammar
// refuses becomes a stock on SMART in USD.
InstrumentSpec _position_instrument(const tws::Contract& contract, std::string_view fut_exchange);

}  // namespace detail

}  // namespace tickwell::providers
