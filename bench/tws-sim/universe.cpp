/*
 * Builds the fixed set of instruments the simulator knows and finds the one a request means. The
 * constructor fills a list and two indexes that hold positions in it, by contract id and by
 * symbol; find() picks a position and answer() turns it into the contract to send back. The list
 * is not changed after construction, so positions stay valid.
 */
#include "universe.hpp"

#include "tws/contract_codes.hpp"

#include <fmt/format.h>

namespace tickwell::sim {

namespace {

// Stock i gets 100000 + i. With the option limit of 100000 stocks the highest is 199999, still
// below the option's 200001.
constexpr int STOCK_CON_ID = 100000;

tws::Contract stock(int index) {
    // Four digits are a minimum width: 7 gives T0007 and 12345 gives T12345.
    tws::Contract c = tws::Stock(fmt::format("T{:04}", index), "SMART", "USD");
    c.conId = STOCK_CON_ID + index;
    c.primaryExchange = "NASDAQ";
    c.localSymbol = c.symbol;
    c.tradingClass = "NMS";
    return c;
}

tws::Contract call_option() {
    // Shares its symbol with stock 0, so a symbol alone does not identify an instrument.
    tws::Contract c = tws::Option("T0000", "20991218", 100.0, "C", "SMART", "100", "USD");
    c.conId = 200001;
    c.localSymbol = "T0000 991218C00100000";
    c.tradingClass = "T0000";
    return c;
}

tws::Contract es_future() {
    tws::Contract c = tws::Future("ES", "20991218", "CME", "ESZ99", "50", "USD");
    c.conId = 300001;
    c.tradingClass = "ES";
    return c;
}

tws::Contract btc_pair() {
    tws::Contract c = tws::Crypto("BTC", "PAXOS", "USD");
    c.conId = 400001;
    c.localSymbol = "BTC.USD";
    c.tradingClass = "BTC";
    return c;
}

bool empty_or(const std::string& asked, const std::string& value) {
    return asked.empty() || asked == value;
}

bool is_right(const std::string& asked, const std::string& right) {
    // For a call, "C" and "CALL" match, while an empty right does not.
    if (right.empty()) return asked.empty();
    return asked == right || (right == "C" && asked == "CALL") || (right == "P" && asked == "PUT");
}

}  // namespace

Universe::Universe(int stocks) {
    _instruments.reserve(static_cast<std::size_t>(stocks) + 3);
    for (int i = 0; i < stocks; ++i) {
        // Prices run from 20 to 499 and repeat: stock 479 gets 499, stock 480 gets 20 again.
        _instruments.push_back({fmt::format("T{:04}", i), stock(i), 20.0 + i % 480});
    }
    _instruments.push_back({"T0000:call:100:20991218", call_option(), 5.0});
    _instruments.push_back({"ES:future:209912", es_future(), 5000.0});
    _instruments.push_back({"BTC:crypto", btc_pair(), 40000.0});
    for (std::size_t i = 0; i < _instruments.size(); ++i) {
        _by_con_id.emplace(_instruments[i].contract.conId, i);
        _by_symbol.emplace(_instruments[i].contract.symbol, i);
    }
}

std::optional<std::size_t> Universe::find(const tws::Contract& requested) const {
    // A contract id decides alone: the other fields are not compared, and an unknown id does not
    // fall back to the symbol.
    if (requested.conId > 0) {
        const auto found = _by_con_id.find(requested.conId);
        if (found == _by_con_id.end()) return std::nullopt;
        return found->second;
    }
    const auto [first, last] = _by_symbol.equal_range(requested.symbol);
    for (auto it = first; it != last; ++it) {
        if (_matches(_instruments[it->second], requested)) return it->second;
    }
    return std::nullopt;
}

bool Universe::_matches(const SimInstrument& instrument, const tws::Contract& requested) const {
    const tws::Contract& c = instrument.contract;
    if (requested.secType != c.secType || requested.symbol != c.symbol) return false;
    // A future may be asked for by its month, an option by its day.
    const std::string& expiry = requested.lastTradeDateOrContractMonth;
    // A prefix is enough, so "209912" matches "20991218"; an empty expiry matches too.
    if (!expiry.empty() && !c.lastTradeDateOrContractMonth.starts_with(expiry)) return false;
    if (c.secType == tws::sec_type::OPTION &&
        (requested.strike != c.strike || !is_right(requested.right, c.right))) {
        return false;
    }
    // T0001 is found through SMART, through its primary exchange NASDAQ or with no exchange given.
    const bool exchange_ok = requested.exchange.empty() || requested.exchange == c.exchange ||
                             requested.exchange == c.primaryExchange;
    return exchange_ok && empty_or(requested.currency, c.currency);
}

tws::Contract Universe::answer(std::size_t index, const tws::Contract& requested) const {
    tws::Contract c = _instruments.at(index).contract;
    // Echoes the exchange that was asked for, so a request through NASDAQ is not answered with
    // SMART.
    if (!requested.exchange.empty()) c.exchange = requested.exchange;
    return c;
}

}  // namespace tickwell::sim
