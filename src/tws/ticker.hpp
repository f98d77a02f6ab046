#pragma once

#include "tws/contract.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tickwell::tws {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One option computation of the broker. A value the broker did not compute is NaN.
struct OptionComputation {
    int tickAttrib = 0;  // 0 return-based, 1 price-based volatility
    double impliedVol = NaN;
    double delta = NaN;
    double optPrice = NaN;
    double pvDividend = NaN;
    double gamma = NaN;
    double vega = NaN;
    double theta = NaN;
    double undPrice = NaN;

    friend bool operator==(const OptionComputation&, const OptionComputation&) = default;
};

// One row of a market-depth book.
struct DomLevel {
    double price = NaN;
    double size = NaN;
    std::string marketMaker;
};

// The live market data of one contract object, updated in place by the client. Market data
// and depth requested on the same contract object share one ticker. A number the broker has
// not sent (or sent as its "unset" marker) is NaN; a price of -1 is kept as the broker sent it.
struct Ticker {
    std::shared_ptr<Contract> contract;
    int marketDataType = 1;  // 1 live, 2 frozen, 3 delayed, 4 delayed-frozen

    double bid = NaN;
    double bidSize = NaN;
    double ask = NaN;
    double askSize = NaN;
    double last = NaN;
    double lastSize = NaN;
    double volume = NaN;
    double open = NaN;
    double high = NaN;
    double low = NaN;
    double close = NaN;
    double markPrice = NaN;
    double halted = NaN;

    // From the RT Volume string (generic tick 233).
    double rtVolume = NaN;
    double vwap = NaN;
    double rtTime = NaN;         // milliseconds since the Unix epoch
    double lastTimestamp = NaN;  // seconds since the Unix epoch (tick 45)

    double minTick = NaN;
    std::string bboExchange;

    std::optional<OptionComputation> bidGreeks;
    std::optional<OptionComputation> askGreeks;
    std::optional<OptionComputation> lastGreeks;
    std::optional<OptionComputation> modelGreeks;

    // Depth book, best level first.
    std::vector<DomLevel> domBids;
    std::vector<DomLevel> domAsks;
};

}  // namespace tickwell::tws
