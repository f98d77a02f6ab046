/*
 * Checks how a ticker becomes the JSON record of tick fields, contract type by contract type. The
 * tests build tickers in memory, convert them with detail::_ticker_to_fields and compare the
 * results as JSON text, so a number, a blank text and a null count as different answers. One test
 * pins the whole record; the others hand tables of cases to expect_cases, which looks just at the
 * fields a case lists. No loop, client or provider takes part, and each case has its own ticker,
 * so cases do not affect one another.
 */
#include "providers/ibkr_tick_fields.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tickwell::providers {
namespace {

using tws::NaN;
using tws::Ticker;

// The callback runs last, when the contract already exists, so it may change any field. With {}
// the std::function is empty and is skipped, which leaves a ticker that has a contract but no
// market data.
Ticker ticker(const char* sec_type, const char* currency = "USD",
              const std::function<void(Ticker&)>& set = {}) {
    Ticker t;
    t.contract = std::make_shared<tws::Contract>();
    t.contract->secType = sec_type;
    t.contract->currency = currency;
    if (set) set(t);
    return t;
}

// Theta is NaN so that a case can show a missing greek becoming null beside greeks that are
// present. Delta is -1 because that is a real value here: it must come out as -1.0, whereas a bid
// or ask of -1 means there is no quote.
tws::OptionComputation greeks(double und_price, double opt_price = 2.5) {
    tws::OptionComputation g;
    g.impliedVol = 0.3;
    g.delta = -1;
    g.gamma = 0.02;
    g.theta = NaN;
    g.vega = 0.1;
    g.optPrice = opt_price;
    g.undPrice = und_price;
    return g;
}

struct Case {
    const char* name;
    Ticker ticker;
    Json expected;  // the fields to check, with their exact kinds
};

// Compares through the project's writer, so that 0 and 0.0, "" and null stay apart.
void expect_cases(const std::vector<Case>& cases) {
    // The expected fields choose what is picked from the record, in their own order. Fields a case
    // leaves out are therefore not checked, and field order plays no part here.
    for (const auto& c : cases) {
        const Json fields = detail::_ticker_to_fields(c.ticker);
        Json picked = Json::object();
        for (const auto& [key, value] : c.expected.items()) picked[key] = fields.at(key);
        EXPECT_EQ(json::write(picked, json::Style::Compact),
                  json::write(c.expected, json::Style::Compact))
            << c.name;
    }
}

// A missing bid or ask size of a stock, FX pair, future or index is the integer 0; its last
// size passes the size normalisation twice, so its placeholder comes out as 0.0.
TEST(TickerToFields, StockRecordHasAllFieldsInOrderWithExactKinds) {
    // An ask of -1 becomes a blank and a volume of -1 becomes null. Without a last price the close
    // of 9.5 stands in for it. The bid size of 3 lots appears twice: as 300.0 in bidsize and
    // unscaled as 3.0 in bidlots.
    const Json fields = detail::_ticker_to_fields(ticker("STK", "USD", [](Ticker& t) {
        t.bid = 10;
        t.ask = -1;
        t.close = 9.5;
        t.open = 9.75;
        t.volume = -1;
        t.bidSize = 3;
    }));
    // Comparing the full text also pins the order of the 21 fields, which the table tests cannot
    // see.
    EXPECT_EQ(
        json::write(fields, json::Style::Compact),
        R"({"bid":10.0,"ask":"","last":9.5,"close":9.5,"open":9.75,"high":null,"low":null,)"
        R"("volume":null,"bidsize":300.0,"asksize":0,"lastsize":0.0,"bidlots":3.0,"asklots":0,)"
        R"("lastlots":null,"iv":"","delta":"","gamma":"","theta":"","vega":"","optprice":"",)"
        R"("undprice":""})");
}

// Sizes are multiplied by 100 for a stock in USD only: 3 lots give a bidsize of 300.0 there but
// 3.0 for a stock in EUR. The bidlots, asklots and lastlots fields keep the unscaled number.
TEST(TickerToFields, StocksFxFuturesAndOtherTypes) {
    auto sizes = [](Ticker& t) {
        t.bidSize = 3;
        t.askSize = 5;
        t.lastSize = 1;
    };
    // Integer and floating literals are chosen with care in this table: 0 and 0.0 are written
    // differently, so swapping one for the other makes a case fail.
    expect_cases({
        {"US stock sizes times 100",
         ticker("STK", "USD", sizes),
         {{"bidsize", 300.0},
          {"asksize", 500.0},
          {"lastsize", 100.0},
          {"bidlots", 3.0},
          {"asklots", 5.0},
          {"lastlots", 1.0}}},
        {"stock in EUR keeps sizes",
         ticker("STK", "EUR", sizes),
         {{"bidsize", 3.0}, {"asksize", 5.0}, {"lastsize", 1.0}}},
        {"stock without sizes",
         ticker("STK"),
         {{"bidsize", 0},
          {"asksize", 0},
          {"lastsize", 0.0},
          {"bidlots", 0},
          {"asklots", 0},
          {"lastlots", nullptr}}},
        {"stock last from close",
         ticker("STK", "USD", [](Ticker& t) { t.close = 101.5; }),
         {{"last", 101.5}, {"close", 101.5}}},
        {"stock ignores the mark",
         ticker("STK", "USD", [](Ticker& t) { t.markPrice = 7; }),
         {{"bid", ""}, {"ask", ""}, {"last", ""}, {"close", ""}}},
        {"stock keeps greeks when present",
         ticker("STK", "USD", [](Ticker& t) { t.modelGreeks = greeks(NaN); }),
         {{"iv", 0.3}, {"delta", -1.0}, {"theta", nullptr}, {"undprice", nullptr}}},
        {"fx sizes and blanks",
         ticker("CASH", "USD", [](Ticker& t) { t.last = 1.1; }),
         {{"bid", ""}, {"last", 1.1}, {"bidsize", 0}, {"lastsize", 0.0}}},
        {"future sizes",
         ticker("FUT", "USD", [](Ticker& t) { t.lastSize = 2; }),
         {{"lastsize", 2.0}, {"bidsize", 0}, {"lastlots", 2.0}}},
        {"no contract",
         [] {
             // Built by hand because ticker() always attaches a contract. Missing prices are blank
             // as for a stock, but a missing ask size is null instead of 0, and a missing last
             // size is the integer 0 instead of 0.0.
             Ticker t;
             t.bidSize = 4;
             return t;
         }(),
         {{"bid", ""},
          {"ask", ""},
          {"last", ""},
          {"close", ""},
          {"bidsize", 4.0},
          {"asksize", nullptr},
          {"lastsize", 0},
          {"iv", ""},
          {"undprice", ""}}},
        {"unknown type",
         ticker("BOND", "USD", [](Ticker& t) { t.lastSize = 6; }),
         {{"lastsize", 6.0}, {"bidsize", nullptr}}},
    });
}

// An option without a last price gets a text with a letter for its source: C for the close, M for
// the mark, O for the model's option price. A real last price stays a plain number, so a reader of
// this field must accept a number, a text or null.
TEST(TickerToFields, OptionsTagTheirFallbackLastPrice) {
    auto option = [](const std::function<void(Ticker&)>& set) { return ticker("OPT", "USD", set); };
    // The tagged price has two decimals, rounded from the exact binary value. 2.345 is stored
    // slightly above itself and gives 2.35, 2.675 is stored slightly below and gives 2.67, and
    // 0.125 is an exact tie that goes to the even digit, 0.12.
    expect_cases({
        {"close",
         option([](Ticker& t) {
             t.close = 1.2;
             t.lastSize = 4;
             t.markPrice = 9;
         }),
         {{"last", "C1.20"}, {"lastsize", ""}, {"lastlots", 4.0}, {"close", 1.2}}},
        {"mark", option([](Ticker& t) { t.markPrice = 3.456; }), {{"last", "M3.46"}}},
        {"model price",
         option([](Ticker& t) { t.modelGreeks = greeks(NaN, 0.05); }),
         {{"last", "O0.05"}}},
        {"rounds the exact binary value up",
         option([](Ticker& t) { t.close = 2.345; }),
         {{"last", "C2.35"}}},
        {"rounds the exact binary value down",
         option([](Ticker& t) { t.close = 2.675; }),
         {{"last", "C2.67"}}},
        {"ties to even", option([](Ticker& t) { t.close = 0.125; }), {{"last", "C0.12"}}},
        {"no fallback",
         option([](Ticker& t) { t.lastSize = 4; }),
         {{"last", nullptr}, {"lastsize", 4.0}, {"close", nullptr}}},
        {"real last",
         option([](Ticker& t) {
             // The close must not replace a last price that exists. No last size is set, so
             // lastsize is null here and not the blank that goes with a tagged price.
             t.last = 1.5;
             t.close = 1.2;
         }),
         {{"last", 1.5}, {"lastsize", nullptr}}},
        {"blank quotes, null sizes",
         option([](Ticker& t) { t.bid = -1; }),
         {{"bid", ""}, {"ask", ""}, {"bidsize", nullptr}, {"bidlots", nullptr}}},
        {"no greeks", option({}), {{"iv", nullptr}, {"optprice", nullptr}, {"undprice", ""}}},
        {"model greeks without underlying",
         option([](Ticker& t) { t.modelGreeks = greeks(NaN); }),
         {{"iv", 0.3}, {"delta", -1.0}, {"theta", nullptr}, {"optprice", 2.5}, {"undprice", ""}}},
        {"last greeks when no model greeks",
         option([](Ticker& t) {
             // The two underlying prices differ so that the result tells which set was used: 150
             // means the last greeks came before the bid greeks.
             t.lastGreeks = greeks(150);
             t.bidGreeks = greeks(140);
         }),
         {{"undprice", 150.0}}},
        {"bid greeks last",
         option([](Ticker& t) { t.bidGreeks = greeks(140); }),
         {{"undprice", 140.0}}},
        {"futures option like an option",
         ticker("FOP", "USD", [](Ticker& t) { t.close = 3; }),
         {{"last", "C3.00"}, {"bid", ""}, {"undprice", ""}}},
    });
}

// For a crypto pair, missing prices and quote sizes are null where a stock would have blanks or
// zeros; the greeks are still blank. Close and last fill in for each other, and the mark serves
// both when neither is there.
TEST(TickerToFields, CryptoPrefersDepthAndNeverBlanks) {
    auto crypto = [](const std::function<void(Ticker&)>& set) {
        return ticker("CRYPTO", "USD", set);
    };
    // These numbers differ from the depth levels used below, so each expected value shows whether
    // it came from the top of the book or from depth.
    auto quote = [](Ticker& t) {
        t.bid = 99;
        t.ask = 102;
        t.bidSize = 7;
        t.askSize = 8;
    };
    expect_cases({
        {"depth wins",
         crypto([&](Ticker& t) {
             quote(t);
             t.domBids = {{100, 2, ""}};
             t.domAsks = {{101, 3, ""}};
         }),
         {{"bid", 100.0},
          {"ask", 101.0},
          {"bidsize", 2.0},
          {"asksize", 3.0},
          {"bidlots", 2.0},
          {"asklots", 3.0}}},
        {"top of book without depth",
         crypto(quote),
         {{"bid", 99.0}, {"ask", 102.0}, {"bidsize", 7.0}, {"asklots", 8.0}}},
        {"nothing",
         crypto({}),
         {{"bid", nullptr},
          {"ask", nullptr},
          {"last", nullptr},
          {"close", nullptr},
          {"bidsize", nullptr},
          {"lastsize", 0},
          {"lastlots", nullptr},
          {"iv", ""}}},
        {"bid -1 without depth", crypto([](Ticker& t) { t.bid = -1; }), {{"bid", nullptr}}},
        {"depth level without a price",
         crypto([](Ticker& t) {
             // Price and size fall back separately: the level has no price, so the bid is the
             // quoted 99, yet the size of 2 is still taken from the level.
             t.bid = 99;
             t.domBids = {{NaN, 2, ""}};
         }),
         {{"bid", 99.0}, {"bidsize", 2.0}}},
        {"last from close",
         crypto([](Ticker& t) { t.close = 100; }),
         {{"last", 100.0}, {"close", 100.0}}},
        {"close and last from mark",
         crypto([](Ticker& t) { t.markPrice = 101; }),
         {{"last", 101.0}, {"close", 101.0}}},
        {"close from last",
         crypto([](Ticker& t) { t.last = 102; }),
         {{"last", 102.0}, {"close", 102.0}}},
    });
}

// Both types look for a last price in the same order: the mark, then the middle of bid and ask,
// then the close. They part ways when data is missing: an index has a bidsize of 0 and a lastsize
// of 0.0, a CFD has null and a blank.
TEST(TickerToFields, IndexAndCfdFillTheirLastPrice) {
    auto with = [](const char* type, const std::function<void(Ticker&)>& set) {
        return ticker(type, "USD", set);
    };
    // Each source leads to a different answer: the middle is (10 + 12) / 2 = 11, the close is 9,
    // and the mark added by some cases is 5.
    auto quote = [](Ticker& t) {
        t.bid = 10;
        t.ask = 12;
        t.close = 9;
    };
    expect_cases({
        {"index mark",
         with("IND",
              [&](Ticker& t) {
                  quote(t);
                  t.markPrice = 5;
              }),
         {{"last", 5.0}}},
        {"index mid", with("IND", quote), {{"last", 11.0}}},
        {"index close",
         with("IND",
              [](Ticker& t) {
                  // With a bid but no ask there is no middle to compute, so the close is used.
                  t.bid = 10;
                  t.close = 9;
              }),
         {{"last", 9.0}}},
        {"index nothing", with("IND", {}), {{"last", ""}, {"bidsize", 0}, {"lastsize", 0.0}}},
        {"cfd mark",
         with("CFD",
              [&](Ticker& t) {
                  quote(t);
                  t.markPrice = 5;
              }),
         {{"last", 5.0}}},
        {"cfd mid", with("CFD", quote), {{"last", 11.0}}},
        {"cfd close",
         with("CFD",
              [](Ticker& t) {
                  // The same one-sided quote from the other side: an ask alone gives no middle
                  // either.
                  t.ask = 12;
                  t.close = 9;
              }),
         {{"last", 9.0}}},
        {"cfd nothing",
         with("CFD", {}),
         {{"last", ""}, {"lastsize", ""}, {"bidsize", nullptr}, {"lastlots", nullptr}}},
        {"cfd size", with("CFD", [](Ticker& t) { t.lastSize = 3; }), {{"lastsize", 3.0}}},
    });
}

}  // namespace
}  // namespace tickwell::providers
