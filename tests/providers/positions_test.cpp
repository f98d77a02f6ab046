#include "providers/positions.hpp"

#include "common/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tickwell::providers {
namespace {

// Positions as the broker reports them, in the order they were first stored; each payload's
// "position" names its entry.
PositionMap account_positions() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<InstrumentSpec> keys = {
        {"AAPL", "STK", {}, {}, {}, "NASDAQ", "USD"},            // 1
        {"AAPL", "STK", {}, {}, {}, "SMART", "USD"},             // 2
        {"MSFT", "STK", {}, {}, {}, "ISLAND", "USD"},            // 3
        {"MSFT", "STK", {}, {}, {}, "ARCA", "EUR"},              // 4
        {"AAPL", "OPT", "20240119", 150.5, "C", "CBOE", "USD"},  // 5
        {"AAPL", "OPT", "20240119", nan, "P", "CBOE", "USD"},    // 6
        {"ES", "FUT", "20250321", {}, {}, "GLOBEX", "USD"},      // 7
        {"ES", "FUT", "20250328", {}, {}, "CME", "USD"},         // 8
        {"ES", "FUT", "20250620", {}, {}, "CME", "USD"},         // 9
        {"ES", "FUT", "202506", {}, {}, "NYMEX", "USD"},         // 10
        {"SPX", "IND", {}, {}, {}, "CBOE", "EUR"},               // 11
        {"SPX", "IND", {}, {}, {}, "SMART", "USD"},              // 12
        {"BTC", "CRYPTO", {}, {}, {}, "ZEROHASH", "USD"},        // 13
        {"EUR", "CASH", {}, {}, {}, "", "GBP"},                  // 14
        {"EUR", "CASH", {}, {}, {}, "", "USD"},                  // 15
    };
    PositionMap map;
    int position = 0;
    for (const auto& key : keys) {
        map.insert_or_assign(key, Json{{"position", ++position}, {"costbasis", 10.5}});
    }
    return map;
}

TEST(PositionLookup, FindsExactThenLooseThenByFuturesMonth) {
    const PositionMap positions = account_positions();
    const std::vector<std::pair<std::string, int>> cases = {
        {"AAPL", 2},                      // exact wins over the earlier loose match
        {"msft", 3},                      // two loose matches: the first stored wins
        {"MSFT:stock:NYSE:EUR", 3},       // a stock never names exchange or currency
        {"AAPL:call:150.5:20240119", 5},  // option on any exchange
        {"AAPL:call:150.5:20240119:cboe", 5},
        {"AAPL:call:150.5:20240119:ISE", 0},  // a spelled exchange must agree
        {"AAPL:call:150:20240119", 0},        // strikes compare as numbers
        {"AAPL:call:150.5:20240120", 0},
        {"AAPL:put:nan:20240119", 6},  // a NaN strike finds a NaN strike
        {"ES:future:202503", 7},       // month match: the first stored wins
        {"ES:future:202503:cme", 8},   // spelled exchange in the month match
        {"ES:future:202503:NYMEX", 0},
        {"ES:future:20250328", 8},  // full date: loose, on any exchange
        {"ES:future:20250301", 0},  // full dates never match by month
        {"ES:future:202506", 10},   // the literal month key beats an earlier date
        {"SPX:index", 11},          // neither exchange nor currency spelled
        {"SPX:index::usd", 12},     // currency alone
        {"SPX:index:cboe", 11},
        {"SPX:index:cboe:usd", 0},
        {"SPX:index:smart:usd", 12},
        {"BTC:crypto", 13},
        {"BTC:crypto:paxos", 0},
        {"EUR:fx", 15},  // quoted in USD, whatever comes first
        {"eurgbp:fx", 14},
        {"EURJPY:fx", 0},
        {"SPX:cfd", 0},
        {"AAPL:call:abc:20240119", 0},  // unparsable: absent, no error
        {"", 0},
    };
    for (const auto& [symbol, expected] : cases) {
        SCOPED_TRACE(symbol);
        const auto found = detail::_get_position_snapshot(positions, symbol, "CME");
        if (expected == 0) {
            EXPECT_FALSE(found.has_value());
        } else {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->at("position"), expected);
        }
    }
}

TEST(PositionLookup, EmptyMapAnswersAbsentForAnyText) {
    EXPECT_FALSE(detail::_get_position_snapshot({}, "AAPL", "CME").has_value());
    EXPECT_FALSE(detail::_get_position_snapshot({}, "AAPL:bond", "CME").has_value());
}

TEST(PositionLookup, ValidationReturnsTheCanonicalSymbolOrTheGrammarMessage) {
    const std::vector<std::pair<std::string, std::string>> valid = {
        {"es:future:202503", "ES:FUTURE:202503"},
        {"zz:future:202503", "ZZ:FUTURE:202503"},
        {"cl:future:202503", "CL:FUTURE:202503:NYMEX"},
        {"aapl:call:150:20240119:smart", "AAPL:CALL:150:20240119"},
        {"spx:index", "SPX:INDEX:CBOE:USD"},
        {" msft ", "MSFT"},
    };
    for (const auto& [raw, canonical] : valid) {
        EXPECT_EQ(detail::_validate_position_lookup_symbol(raw), canonical) << raw;
    }
    const std::vector<std::pair<std::string, std::string>> invalid = {
        {"", "Symbol must not be empty"},
        {"AAPL:call:abc:20240119", "Invalid option strike 'abc'"},
    };
    for (const auto& [raw, message] : invalid) {
        try {
            detail::_validate_position_lookup_symbol(raw);
            ADD_FAILURE() << "accepted: '" << raw << "'";
        } catch (const InvalidArgumentError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

}  // namespace
}  // namespace tickwell::providers
