/*
 * Builds contracts of the different kinds and renders one as text. The factories go through
 * simple(), which sets the four fields they share, and the option and future ones then add their
 * own. Nothing is checked here: arguments are stored as given, and fields that a factory does not
 * set keep the defaults of Contract, which describe() treats as absent.
 */
#include "tws/contract.hpp"

#include <fmt/format.h>

#include <utility>

namespace tickwell::tws {

namespace {

// Takes its strings by value so that the factories can move their arguments through without
// copying the text.
Contract simple(std::string_view type, std::string symbol, std::string exchange,
                std::string currency) {
    Contract c;
    c.secType = type;
    c.symbol = std::move(symbol);
    c.exchange = std::move(exchange);
    c.currency = std::move(currency);
    return c;
}

}  // namespace

Contract Stock(std::string symbol, std::string exchange, std::string currency) {
    return simple(sec_type::STOCK, std::move(symbol), std::move(exchange), std::move(currency));
}

Contract Option(std::string symbol, std::string lastTradeDateOrContractMonth, double strike,
                std::string right, std::string exchange, std::string multiplier,
                std::string currency) {
    Contract c =
        simple(sec_type::OPTION, std::move(symbol), std::move(exchange), std::move(currency));
    c.lastTradeDateOrContractMonth = std::move(lastTradeDateOrContractMonth);
    c.strike = strike;
    c.right = std::move(right);
    c.multiplier = std::move(multiplier);
    return c;
}

Contract Future(std::string symbol, std::string lastTradeDateOrContractMonth, std::string exchange,
                std::string localSymbol, std::string multiplier, std::string currency) {
    Contract c =
        simple(sec_type::FUTURE, std::move(symbol), std::move(exchange), std::move(currency));
    c.lastTradeDateOrContractMonth = std::move(lastTradeDateOrContractMonth);
    c.localSymbol = std::move(localSymbol);
    c.multiplier = std::move(multiplier);
    return c;
}

Contract Index(std::string symbol, std::string exchange, std::string currency) {
    return simple(sec_type::INDEX, std::move(symbol), std::move(exchange), std::move(currency));
}

Contract CFD(std::string symbol, std::string exchange, std::string currency) {
    return simple(sec_type::CFD, std::move(symbol), std::move(exchange), std::move(currency));
}

// Splits a six-character pair to fill whichever of symbol and currency is empty: "EURUSD" gives
// EUR and USD, while an explicit symbol "GBP" stays and only USD is taken. A pair of another
// length is ignored, leaving both fields as passed, even if empty. The letters themselves are not
// checked, and the pair is not stored.
Contract Forex(std::string pair, std::string exchange, std::string symbol, std::string currency) {
    if (pair.size() == 6) {
        if (symbol.empty()) symbol = pair.substr(0, 3);
        if (currency.empty()) currency = pair.substr(3);
    }
    return simple(sec_type::FOREX, std::move(symbol), std::move(exchange), std::move(currency));
}

Contract Crypto(std::string symbol, std::string exchange, std::string currency) {
    return simple(sec_type::CRYPTO, std::move(symbol), std::move(exchange), std::move(currency));
}

// Type and symbol come first, then the non-empty parts in the fixed order of the list below. An
// option on SPY with right C, exchange SMART, currency USD and strike 452.5 reads "OPT SPY C SMART
// USD strike 452.5".
std::string describe(const Contract& c) {
    std::string out = c.secType + ' ' + c.symbol;
    for (const std::string* part :
         {&c.lastTradeDateOrContractMonth, &c.right, &c.exchange, &c.currency, &c.localSymbol}) {
        if (!part->empty()) out += ' ' + *part;
    }
    // Zero means unset for both numbers, so a stock shows no strike and an unqualified contract no
    // id.
    if (c.strike != 0.0) out += fmt::format(" strike {}", c.strike);
    if (c.conId != 0) out += fmt::format(" (conId {})", c.conId);
    return out;
}

}  // namespace tickwell::tws
