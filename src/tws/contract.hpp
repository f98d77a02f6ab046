#pragma once

#include "tws/contract_codes.hpp"

#include <string>

namespace tickwell::tws {

// A broker contract as the socket protocol describes it. Requests name contracts by these
// fields; qualification fills in the rest (contract id, local symbol, trading class ...).
// Contract objects are held by shared_ptr: tickers and requests refer to one object by
// identity, and qualification fills that same object in place.
struct Contract {
    std::string secType;
    int conId = 0;
    std::string symbol;
    std::string lastTradeDateOrContractMonth;
    double strike = 0.0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primaryExchange;
    std::string currency;
    std::string localSymbol;
    std::string tradingClass;

    friend bool operator==(const Contract&, const Contract&) = default;
};

// The contract kinds, with their arguments in the order the provider passes them.
Contract Stock(std::string symbol, std::string exchange = "", std::string currency = "");
Contract Option(std::string symbol, std::string lastTradeDateOrContractMonth, double strike,
                std::string right, std::string exchange = "", std::string multiplier = "",
                std::string currency = "");
Contract Future(std::string symbol, std::string lastTradeDateOrContractMonth,
                std::string exchange = "", std::string localSymbol = "",
                std::string multiplier = "", std::string currency = "");
Contract Index(std::string symbol, std::string exchange = "", std::string currency = "");
Contract CFD(std::string symbol, std::string exchange = "", std::string currency = "");
// A currency pair: `pair` is six letters (base then quote). An explicit symbol or currency is
// kept as given; an empty one is taken from the pair.
Contract Forex(std::string pair, std::string exchange = std::string(exchange::IDEALPRO),
               std::string symbol = "", std::string currency = "");
Contract Crypto(std::string symbol, std::string exchange = "", std::string currency = "");

// A short description for log lines and error texts, e.g. "STK AAPL SMART USD (conId 265598)".
std::string describe(const Contract& contract);

}  // namespace tickwell::tws
