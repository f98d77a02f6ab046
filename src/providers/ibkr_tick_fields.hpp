#pragma once

#include "common/json.hpp"
#include "tws/ticker.hpp"

namespace tickwell::providers {

namespace detail {

// The FieldPayload of a ticker's current state: always the 21 fields bid, ask, last, close,
// open, high, low, volume, bidsize, asksize, lastsize, bidlots, asklots, lastlots, iv, delta,
// gamma, theta, vega, optprice, undprice, in that order. Each value is a double, null (no
// data), "" (a blank cell), the integer 0 (a size placeholder) or a short text (an option's
// fallback last price such as "C1.20"). The rules for missing data depend on the contract's
// security type. Keeps nothing between calls.
Json _ticker_to_fields(const tws::Ticker& ticker);

}  // namespace detail

}  // namespace tickwell::providers
