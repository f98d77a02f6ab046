#pragma once

#include "common/json.hpp"
#include "tws/ticker.hpp"

#include <vector>

namespace tickwell::bench {

// 100 tickers as a busy sheet holds them: 85 US stocks, 5 options with greeks, 4 futures,
// 3 currency pairs and 3 crypto pairs, every quote, size and daily value set.
std::vector<tws::Ticker> sample_tickers();

// The batch those tickers make: one member per symbol with its 21 fields.
Json sample_batch();

}  // namespace tickwell::bench
