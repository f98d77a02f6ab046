/*
 * Makes a fixed set of 100 tickers from nothing but their index, and the JSON batch keyed by
 * symbol that they convert to. The index alone decides the security type, and contract_for and
 * label_for split it at the same bounds, so a change to one must be made in the other.
 */
#include "sample_tickers.hpp"

#include "providers/ibkr_tick_fields.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace tickwell::bench {

namespace {

constexpr const char* PAIRS[] = {"EURUSD", "GBPUSD", "USDJPY"};
constexpr const char* COINS[] = {"BTC", "ETH", "LTC"};

tws::Contract contract_for(int i) {
    if (i < 85) return tws::Stock(fmt::format("S{:03}", i), "SMART", "USD");
    // Index 85 is odd and gives a call with strike 485, 86 a put with strike 486.
    if (i < 90)
        return tws::Option("SPY", "20991218", 400.0 + i, i % 2 ? "C" : "P", "SMART", "100", "USD");
    // Indexes 90 to 93 become the months 01 to 04.
    if (i < 94) return tws::Future("ES", fmt::format("2099{:02}", i - 89), "CME");
    if (i < 97) return tws::Forex(PAIRS[i - 94]);
    return tws::Crypto(COINS[i - 97], "PAXOS", "USD");
}

// The symbol a client would have typed for the instrument.
std::string label_for(int i) {
    if (i < 85) return fmt::format("S{:03}", i);
    if (i < 90) return fmt::format("SPY:{}:{}:20991218", i % 2 ? "call" : "put", 400 + i);
    if (i < 94) return fmt::format("ES:future:2099{:02}", i - 89);
    // "EURUSD" becomes "EUR/USD".
    if (i < 97) return std::string(PAIRS[i - 94]).insert(3, "/");
    return std::string(COINS[i - 97]) + ":crypto";
}

}  // namespace

std::vector<tws::Ticker> sample_tickers() {
    std::vector<tws::Ticker> tickers(100);
    for (int i = 0; i < 100; ++i) {
        tws::Ticker& t = tickers[static_cast<std::size_t>(i)];
        t.contract = std::make_shared<tws::Contract>(contract_for(i));
        // Prices run from 10.00 at index 0 to 323.83 at index 99.
        const double base = 10.0 + i * 3.17;
        t.bid = base - 0.01;
        t.ask = base + 0.01;
        t.last = base;
        // The remainders vary the sizes while the added constant keeps them above zero.
        t.bidSize = 3 + i % 7;
        t.askSize = 5 + i % 5;
        t.lastSize = 1 + i % 3;
        t.volume = 123456.0 + i * 1000;
        t.open = base * 0.99;
        t.high = base * 1.03;
        t.low = base * 0.97;
        t.close = base * 1.001;
        if (t.contract->secType == "OPT") {
            tws::OptionComputation greeks;
            greeks.impliedVol = 0.2134 + i * 0.001;
            greeks.delta = 0.5123;
            greeks.optPrice = base;
            greeks.pvDividend = 0.0;
            greeks.gamma = 0.0312;
            greeks.vega = 0.1187;
            greeks.theta = -0.0456;
            greeks.undPrice = 412.37;
            t.modelGreeks = greeks;
        }
    }
    return tickers;
}

Json sample_batch() {
    Json batch = Json::object();
    const auto tickers = sample_tickers();
    for (std::size_t i = 0; i < tickers.size(); ++i) {
        // The label is the member's key, so two equal labels would leave fewer than 100 members.
        batch[label_for(static_cast<int>(i))] = providers::detail::_ticker_to_fields(tickers[i]);
    }
    return batch;
}

}  // namespace tickwell::bench
