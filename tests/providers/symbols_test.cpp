/*
 * Checks how symbol text becomes an instrument once exchange defaults are applied, and how the
 * cleaning and lookup functions beside it behave. An exchange spelled in the text comes first,
 * then a hint for the root symbol, then the fallback given by the caller. Parser errors must reach
 * the caller with their text unchanged.
 */
#include "providers/symbols.hpp"

#include "common/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tickwell::providers {
namespace {

TEST(SymbolDefaults, AppliesExchangeDefaultsAndHints) {
    struct Case {
        std::string raw;
        // Fallback for futures whose root has no hint: ZZ takes NYMEX from here, ES stays at CME.
        // Other assets ignore it, so an option given NYMEX keeps SMART.
        std::string fut_exchange;
        std::string asset;
        std::optional<std::string> exchange;
        std::optional<std::string> currency;
        std::string key;
        std::string canonical;
    };
    // The expected currency of the future rows: absent, which is not the same as an empty string.
    const std::optional<std::string> none;
    // CL shows the order of precedence: it gets NYMEX by its hint although the fallback is CME,
    // but a spelled cme overrides the hint. Blank parts count as not given, so 'SPX:index: ' still
    // gets CBOE, and 'SPX:index::eur' keeps CBOE while changing the currency to EUR.
    const std::vector<Case> cases = {
        {"ES:future:202503", "CME", "FUT", "CME", none, "ES:FUTURE:202503:CME", "ES:FUTURE:202503"},
        {"ES:future:202503", "NYMEX", "FUT", "CME", none, "ES:FUTURE:202503:CME",
         "ES:FUTURE:202503"},
        {"zz:future:202503", "NYMEX", "FUT", "NYMEX", none, "ZZ:FUTURE:202503:NYMEX",
         "ZZ:FUTURE:202503:NYMEX"},
        {"ZZ:future:202503", "CME", "FUT", "CME", none, "ZZ:FUTURE:202503:CME", "ZZ:FUTURE:202503"},
        {"CL:future:20250320", "CME", "FUT", "NYMEX", none, "CL:FUTURE:20250320:NYMEX",
         "CL:FUTURE:20250320:NYMEX"},
        {"CL:future:20250320:cme", "CME", "FUT", "CME", none, "CL:FUTURE:20250320:CME",
         "CL:FUTURE:20250320"},
        {"GC:future:202506", "CME", "FUT", "COMEX", none, "GC:FUTURE:202506:COMEX",
         "GC:FUTURE:202506:COMEX"},
        {"6E:future:202503", "CBOT", "FUT", "CME", none, "6E:FUTURE:202503:CME",
         "6E:FUTURE:202503"},
        {" es :future:202503:", "NYMEX", "FUT", "CME", none, "ES:FUTURE:202503:CME",
         "ES:FUTURE:202503"},
        {"es:future:202503:globex", "CME", "FUT", "GLOBEX", none, "ES:FUTURE:202503:GLOBEX",
         "ES:FUTURE:202503:GLOBEX"},
        {"BTC:crypto", "CME", "CRYPTO", "PAXOS", "USD", "BTC:CRYPTO:PAXOS", "BTC:CRYPTO:PAXOS"},
        {"BTC:crypto:", "CME", "CRYPTO", "PAXOS", "USD", "BTC:CRYPTO:PAXOS", "BTC:CRYPTO:PAXOS"},
        {"BTC:crypto:zerohash", "CME", "CRYPTO", "ZEROHASH", "USD", "BTC:CRYPTO:ZEROHASH",
         "BTC:CRYPTO:ZEROHASH"},
        {"SPX:index", "CME", "IND", "CBOE", "USD", "SPX:INDEX:CBOE:USD", "SPX:INDEX:CBOE:USD"},
        {"SPX:index: ", "CME", "IND", "CBOE", "USD", "SPX:INDEX:CBOE:USD", "SPX:INDEX:CBOE:USD"},
        {"SPX:index:smart", "CME", "IND", "SMART", "USD", "SPX:INDEX:SMART:USD",
         "SPX:INDEX:SMART:USD"},
        {"SPX:index::eur", "CME", "IND", "CBOE", "EUR", "SPX:INDEX:CBOE:EUR", "SPX:INDEX:CBOE:EUR"},
        {"NDX:index", "CME", "IND", "NASDAQ", "USD", "NDX:INDEX:NASDAQ:USD",
         "NDX:INDEX:NASDAQ:USD"},
        {"RUT:index", "CME", "IND", "CBOE", "USD", "RUT:INDEX:CBOE:USD", "RUT:INDEX:CBOE:USD"},
        {"SPX:cfd", "CME", "CFD", "SMART", "USD", "SPX:CFD:SMART:USD", "SPX:CFD:SMART:USD"},
        {"ES", "CME", "STK", "SMART", "USD", "ES", "ES"},
        {"AAPL:call:150:20240119", "NYMEX", "OPT", "SMART", "USD", "AAPL:CALL:150:20240119:SMART",
         "AAPL:CALL:150:20240119"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw + " with " + c.fut_exchange);
        const auto instrument = detail::_spec_from_symbol(c.raw, c.fut_exchange);
        EXPECT_EQ(instrument.asset(), c.asset);
        EXPECT_EQ(instrument.exchange(), c.exchange);
        EXPECT_EQ(instrument.currency(), c.currency);
        EXPECT_EQ(instrument.key(), c.key);
        EXPECT_EQ(instrument.canonical_symbol(), c.canonical);
    }
    EXPECT_EQ(detail::_spec_from_symbol("ES:future:202503").key(), "ES:FUTURE:202503:CME");
}

// The message has to quote the text as the caller typed it, spaces and lower case included, so
// cleaning must not touch what the error reports.
TEST(SymbolDefaults, PassesTheParserMessagesOnUnchanged) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Symbol must not be empty"},
        {"   ", "Symbol must not be empty"},
        {" es : bond ",
         "Unknown asset type 'bond' in ' es : bond '. Use stock, call, put, "
         "future, fx, crypto, index, or cfd"},
    };
    for (const auto& [raw, message] : cases) {
        try {
            detail::_spec_from_symbol(raw, "NYMEX");
            ADD_FAILURE() << "parsed: '" << raw << "'";
        } catch (const InvalidArgumentError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST(CleanSymbolText, CollapsesAsciiWhiteSpaceAndUpperCases) {
    EXPECT_EQ(detail::_clean_symbol_text(std::nullopt), "");
    EXPECT_EQ(detail::_clean_symbol_text(""), "");
    EXPECT_EQ(detail::_clean_symbol_text(" \t\n "), "");
    EXPECT_EQ(detail::_clean_symbol_text("  nyse   arca  "), "NYSE ARCA");
    // The literal is split because a hex escape runs on over following hex digits: written in one
    // piece, the first letter of arca would become part of the escape.
    EXPECT_EQ(detail::_clean_symbol_text("nyse\t\r\n\x1f"
                                         "arca"),
              "NYSE ARCA");
    EXPECT_EQ(detail::_clean_symbol_text("bourse\u00a0é"), "BOURSE\u00a0é");
}

TEST(ExchangeHints, LookUpTheCleanedRootOrReturnTheFallbackUnchanged) {
    EXPECT_EQ(detail::_default_future_exchange_for_symbol(" es "), "CME");
    EXPECT_EQ(detail::_default_future_exchange_for_symbol("cl", "cboT"), "NYMEX");
    EXPECT_EQ(detail::_default_future_exchange_for_symbol("ZZ"), "CME");
    // A fallback comes back byte for byte, with its case and trailing space, although the symbol
    // itself is cleaned before the lookup.
    EXPECT_EQ(detail::_default_future_exchange_for_symbol("ZZ", "nymex "), "nymex ");
    EXPECT_EQ(detail::_default_future_exchange_for_symbol("", "any thing"), "any thing");
    // SPX has an index default but no future hint, so the plain fallback answers.
    EXPECT_EQ(detail::_default_future_exchange_for_symbol("SPX"), "CME");
    EXPECT_EQ(detail::_default_index_exchange_for_symbol("ndx"), "NASDAQ");
    EXPECT_EQ(detail::_default_index_exchange_for_symbol("RUT"), "CBOE");
    // RUT has no hint of its own, so CBOE above was the built-in fallback and x replaces it here.
    EXPECT_EQ(detail::_default_index_exchange_for_symbol("RUT", "x"), "x");
    // An empty fallback is returned as it is, not swapped for the built-in one.
    EXPECT_EQ(detail::_default_index_exchange_for_symbol("ES", ""), "");
}

}  // namespace
}  // namespace tickwell::providers
