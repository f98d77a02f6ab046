/*
 * Runs tables of inputs through two contract mappings and compares each result with a contract
 * built by hand. The first turns an instrument spec into a broker contract, filling in an exchange
 * and currency by asset type and throwing for an asset it does not know. The second turns a dated
 * future into the contract for its month, or gives nullopt where that does not apply. Neither
 * needs a provider or a connection, so the tests call them directly, and gtest prints mismatches
 * through the PrintTo above them.
 */
#include "providers/ibkr_contracts.hpp"

#include "common/errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tickwell::tws {
// Readable failures: every field the mapping sets.
void PrintTo(const Contract& c, std::ostream* os) {
    *os << "{" << c.secType << " sym=" << c.symbol << " exp=" << c.lastTradeDateOrContractMonth
        << " strike=" << c.strike << " right=" << c.right << " mult=" << c.multiplier
        << " exch=" << c.exchange << " cur=" << c.currency << " local=" << c.localSymbol << "}";
}
}  // namespace tickwell::tws

namespace tickwell::providers {
namespace {

using std::nullopt;

// The arguments follow a different order from InstrumentSpec: exchange and currency come before
// expiry, strike and right here, but after them there. Fields without a parameter, such as
// multiplier and localSymbol, keep the values of a default Contract.
tws::Contract make(std::string sec_type, std::string symbol, std::string exchange,
                   std::string currency, std::string expiry = "", double strike = 0.0,
                   std::string right = "") {
    tws::Contract c;
    c.secType = std::move(sec_type);
    c.symbol = std::move(symbol);
    c.exchange = std::move(exchange);
    c.currency = std::move(currency);
    c.lastTradeDateOrContractMonth = std::move(expiry);
    c.strike = strike;
    c.right = std::move(right);
    return c;
}

struct MappingCase {
    // Streamed on a mismatch, since all cases share one test and the line number alone would not
    // tell them apart.
    const char* name;
    InstrumentSpec spec;
    tws::Contract expected;
};

TEST(SpecToIbContract, MapsEveryAssetWithItsDefaults) {
    // An absent text and an empty one must both take the default: AAPL as STK gives SMART and USD
    // either way. For CASH the symbol is the base and the currency the quote, so EUR with GBP
    // stays symbol EUR in currency GBP on IDEALPRO.
    const std::vector<MappingCase> cases = {
        {"stock defaults", InstrumentSpec("AAPL", "STK"), make("STK", "AAPL", "SMART", "USD")},
        {"stock empty texts take defaults",
         InstrumentSpec("AAPL", "STK", nullopt, nullopt, nullopt, "", ""),
         make("STK", "AAPL", "SMART", "USD")},
        {"stock given exchange and currency",
         InstrumentSpec("SAP", "STK", nullopt, nullopt, nullopt, "IBIS", "EUR"),
         make("STK", "SAP", "IBIS", "EUR")},
        {"option keeps expiry, strike and right",
         InstrumentSpec("AAPL", "OPT", "20240119", 150.5, "C"),
         make("OPT", "AAPL", "SMART", "USD", "20240119", 150.5, "C")},
        {"future defaults to CME", InstrumentSpec("ES", "FUT", "202503"),
         make("FUT", "ES", "CME", "USD", "202503")},
        {"future keeps its exchange",
         InstrumentSpec("CL", "FUT", "20250320", nullopt, nullopt, "NYMEX"),
         make("FUT", "CL", "NYMEX", "USD", "20250320")},
        {"index defaults to SMART", InstrumentSpec("SPX", "IND"),
         make("IND", "SPX", "SMART", "USD")},
        {"cfd", InstrumentSpec("IBUS500", "CFD"), make("CFD", "IBUS500", "SMART", "USD")},
        {"fx base with quote",
         InstrumentSpec("EUR", "CASH", nullopt, nullopt, nullopt, nullopt, "USD"),
         make("CASH", "EUR", "IDEALPRO", "USD")},
        {"fx base without quote", InstrumentSpec("EUR", "CASH"),
         make("CASH", "EUR", "IDEALPRO", "USD")},
        {"fx pair in another quote",
         InstrumentSpec("EUR", "CASH", nullopt, nullopt, nullopt, nullopt, "GBP"),
         make("CASH", "EUR", "IDEALPRO", "GBP")},
        {"fx not six letters keeps its texts",
         InstrumentSpec("EURO", "CASH", nullopt, nullopt, nullopt, nullopt, "USD"),
         make("CASH", "EURO", "IDEALPRO", "USD")},
        {"crypto defaults", InstrumentSpec("BTC", "CRYPTO"), make("CRYPTO", "BTC", "PAXOS", "USD")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spec_to_ib_contract(c.spec), c.expected) << c.name;
    }
}

TEST(SpecToIbContract, RefusesAssetsWithoutABrokerContract) {
    // Asset names are matched by exact case, so "stk" is refused although "STK" maps.
    for (const char* asset : {"stk", "BOND", "FOP"}) {
        try {
            spec_to_ib_contract(InstrumentSpec("X", asset));
            // Reached only if nothing was thrown. An exception of another type is not caught below
            // and fails the test by itself.
            ADD_FAILURE() << asset;
        } catch (const InvalidArgumentError& error) {
            // The message must repeat the asset as it was given, "stk" included.
            EXPECT_EQ(std::string(error.what()),
                      std::string("Unknown asset type for IBKR contract: ") + asset);
        }
    }
}

TEST(FutureMonthFallback, BuildsTheMonthContractOnlyForDatedFutures) {
    struct Case {
        const char* name;
        tws::Contract requested;
        // nullopt means that there is no month contract to fall back on.
        std::optional<tws::Contract> expected;
    };
    const tws::Contract es_month = tws::Future("ES", "202503", "CME");
    // The month is the first six digits of an eight-digit date: 20250321 becomes 202503. Type,
    // symbol, date and exchange are trimmed, and letter case does not matter. An empty exchange
    // takes the provider's, upper-cased to GLOBEX, whereas one of two spaces yields the provider's
    // text unchanged.
    const std::vector<Case> cases = {
        {"dated future", make("FUT", "ES", "CME", "USD", "20250321"), es_month},
        {"texts cleaned", make("fut", " es ", " cme ", "USD", " 20250321 "), es_month},
        {"exchange from the provider, cleaned", make("FUT", "ES", "", "USD", "20250321"),
         tws::Future("ES", "202503", "GLOBEX")},
        {"blank exchange keeps the provider's text", make("FUT", "ES", "  ", "USD", "20250321"),
         tws::Future("ES", "202503", "globex")},
        {"month already", make("FUT", "ES", "CME", "USD", "202503"), nullopt},
        {"not digits", make("FUT", "ES", "CME", "USD", "2025032X"), nullopt},
        {"no symbol", make("FUT", "  ", "CME", "USD", "20250321"), nullopt},
        {"not a future", make("OPT", "ES", "CME", "USD", "20250321"), nullopt},
    };
    for (const auto& c : cases) {
        // The provider's exchange is passed in lower case so that the result shows whether it was
        // cleaned.
        EXPECT_EQ(detail::_future_month_fallback_contract(c.requested, "globex"), c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace tickwell::providers
