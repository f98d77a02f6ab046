#pragma once

#include "tws/contract.hpp"
#include "tws/ticker.hpp"

#include <string>

namespace tickwell::tws {

// One account value row of the account summary or of an account-updates stream. The value is
// the broker's text (a number, or a word such as INDIVIDUAL).
struct AccountValue {
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
    std::string modelCode;

    friend bool operator==(const AccountValue&, const AccountValue&) = default;
};

// The live profit and loss of one account (and model code). NaN until the broker reports it.
struct PnL {
    std::string account;
    std::string modelCode;
    double dailyPnL = NaN;
    double unrealizedPnL = NaN;
    double realizedPnL = NaN;
};

// One position of one account. `position` is 0 for a closed position.
struct Position {
    std::string account;
    Contract contract;
    double position = 0.0;
    double avgCost = 0.0;
};

}  // namespace tickwell::tws
