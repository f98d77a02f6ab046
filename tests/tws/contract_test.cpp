/*
 * Checks that each contract factory puts its positional arguments into the right fields and sets
 * the security type, and that the forex factory splits a pair only where symbol or currency is
 * left empty.
 */
#include "tws/contract.hpp"

#include <gtest/gtest.h>

namespace tickwell::tws {
namespace {

TEST(Contract, FactoriesTakeTheProvidersArgumentOrder) {
    const Contract stock = Stock("AAPL", "SMART", "USD");
    EXPECT_EQ(stock.secType, "STK");
    EXPECT_EQ(stock.exchange, "SMART");
    EXPECT_EQ(stock.currency, "USD");

    // The multiplier is passed empty between exchange and currency, so mixing up the last two
    // strings would show in the checks below.
    const Contract option = Option("AAPL", "20250117", 150.0, "C", "SMART", "", "USD");
    EXPECT_EQ(option.secType, "OPT");
    EXPECT_EQ(option.lastTradeDateOrContractMonth, "20250117");
    EXPECT_EQ(option.strike, 150.0);
    EXPECT_EQ(option.right, "C");
    EXPECT_EQ(option.multiplier, "");
    EXPECT_EQ(option.currency, "USD");

    const Contract future = Future("ES", "202503", "CME", "", "", "USD");
    EXPECT_EQ(future.secType, "FUT");
    EXPECT_EQ(future.lastTradeDateOrContractMonth, "202503");
    EXPECT_EQ(future.exchange, "CME");
    EXPECT_EQ(future.currency, "USD");

    EXPECT_EQ(Index("DAX", "EUREX", "EUR").secType, "IND");
    EXPECT_EQ(CFD("IBM", "SMART", "USD").secType, "CFD");
    EXPECT_EQ(Crypto("BTC", "PAXOS", "USD").secType, "CRYPTO");
}

TEST(Contract, ForexKeepsGivenSymbolAndCurrencyAndFillsEmptyOnesFromThePair) {
    const Contract eurusd = Forex("EURUSD", "IDEALPRO", "EUR", "USD");
    EXPECT_EQ(eurusd.secType, "CASH");
    EXPECT_EQ(eurusd.symbol, "EUR");
    EXPECT_EQ(eurusd.currency, "USD");
    EXPECT_EQ(eurusd.exchange, "IDEALPRO");

    // With only the pair given, its first three letters become the symbol and its last three the
    // currency.
    const Contract from_pair = Forex("GBPJPY");
    EXPECT_EQ(from_pair.symbol, "GBP");
    EXPECT_EQ(from_pair.currency, "JPY");

    // "EURO" has four letters, so it cannot have been cut from a pair.
    const Contract no_pair = Forex("", "IDEALPRO", "EURO", "USD");
    EXPECT_EQ(no_pair.secType, "CASH");
    EXPECT_EQ(no_pair.symbol, "EURO");
    EXPECT_EQ(no_pair.currency, "USD");
}

}  // namespace
}  // namespace tickwell::tws
