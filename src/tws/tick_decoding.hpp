#pragma once

#include "tws/ticker.hpp"

#include <string_view>

namespace tickwell::tws {

// Each function applies one tick of the broker to a ticker and tells whether the ticker
// changed. Tick types the ticker has no field for change nothing.

// A price tick; for bid, ask and last (live or delayed) the size that comes with it too,
// unless that size is NaN.
bool apply_tick_price(Ticker& ticker, int tickType, double price, double size);
bool apply_tick_size(Ticker& ticker, int tickType, double size);
bool apply_tick_generic(Ticker& ticker, int tickType, double value);
// Text ticks: the RT Volume string (a malformed one is ignored) and the last trade time.
bool apply_tick_string(Ticker& ticker, int tickType, std::string_view value);
// An option computation as it came off the wire: the broker's "not computed" markers are
// turned into NaN here.
bool apply_option_computation(Ticker& ticker, int tickType, OptionComputation computation);

}  // namespace tickwell::tws
