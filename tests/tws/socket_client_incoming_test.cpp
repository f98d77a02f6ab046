/*
 * Checks how frames from the server turn into contracts, live tickers, order books, account rows,
 * positions and request failures. A test usually makes a request, takes it off the server, sends
 * replies as lists of text fields, and waits for a recorded event or a future before it looks at
 * the result. Request ids count up from 1 on each connection, so the ids written in the replies
 * depend on the order of the calls before them. Live objects are read on the loop, where the
 * client changes them.
 */
#include "client_fixture.hpp"

#include "tws/error_codes.hpp"

#include <cmath>

namespace tickwell::tws {
namespace {

Contract aapl_details() {
    // The exchange differs from the SMART of the request, so the test can tell which of the two is
    // kept.
    Contract c = Stock("AAPL", "NASDAQ", "USD");
    c.conId = 265598;
    c.localSymbol = "AAPL";
    c.tradingClass = "NMS";
    c.primaryExchange = "NASDAQ";
    return c;
}

TEST_F(ClientTest, QualificationFillsTheSameObjectOrGivesNull) {
    connect();
    // The symbol picks the number of matches: one for AAPL, two for TWO and none for anything
    // else.
    server->answer_contract_details([](const Contract& requested) -> std::vector<Contract> {
        if (requested.symbol == "AAPL") return {aapl_details()};
        if (requested.symbol == "TWO") return {aapl_details(), aapl_details()};
        return {};
    });
    auto aapl = contract(Stock("AAPL", "SMART", "USD"));
    auto two = contract(Stock("TWO", "SMART", "USD"));
    auto none = contract(Stock("NONE", "SMART", "USD"));
    auto c = client;
    auto qualify = start([=] { return c->qualifyContractsAsync({aapl, two, none}); });
    const auto result = finish(qualify);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0], aapl);  // the same object, filled in place
    EXPECT_EQ(aapl->conId, 265598);
    EXPECT_EQ(aapl->exchange, "SMART");  // a SMART request stays SMART
    EXPECT_EQ(aapl->primaryExchange, "NASDAQ");
    EXPECT_EQ(aapl->tradingClass, "NMS");
    // Two matches are as useless as none: the slot is null, and the contract keeps its conId of 0
    // rather than taking the first match.
    EXPECT_EQ(result[1], nullptr);
    EXPECT_EQ(result[2], nullptr);
    EXPECT_EQ(two->conId, 0);
    // The contracts take ids 1 to 3 in list order, so the failure for NONE arrives under id 3.
    EXPECT_TRUE(events.wait_for(
        "error 3 200 No security definition has been found for the request [NONE]"));
}

TEST_F(ClientTest, ContractDataOfVersion163AndDerivativeFields) {
    FakeTwsServer::Options opts;
    // This is the lowest version the client accepts. Contract data then still has a version field,
    // the 8 below, ahead of the request id.
    opts.server_version = 163;
    connect(opts);
    auto fut = contract(Future("ES", "202503", "CME", "", "", "USD"));
    auto c = client;
    auto qualify = start([=] { return c->qualifyContractsAsync({fut}); });
    server->next_message();
    // Message 10 carries the one match, and message 52 ends the list, which lets the request
    // finish.
    server->send_all({{"10",   "8",
                       "1",    "ES",
                       "FUT",  "20250321 09:30:00 US/Central",
                       "0",    "?",
                       "CME",  "USD",
                       "ESH5", "ES",
                       "ES",   "495512563",
                       "0.25", "1",
                       "50",   "LMT",
                       "CME",  "1",
                       "0",    "E-mini S&P 500",
                       "",     "202503",
                       "",     "",
                       "",     "US/Central",
                       "",     "",
                       "",     "",
                       "0",    "1",
                       "",     "",
                       "",     "",
                       "",     "1"},
                      {"52", "1", "1"}});
    ASSERT_EQ(finish(qualify).at(0), fut);
    // The requested month 202503 gives way to the exact day, and the time and zone after the first
    // space are cut off.
    EXPECT_EQ(fut->lastTradeDateOrContractMonth, "20250321");
    // A future has no right; the server's "?" for it becomes an empty string.
    EXPECT_EQ(fut->right, "");
    EXPECT_EQ(fut->multiplier, "50");
    EXPECT_EQ(fut->localSymbol, "ESH5");
    EXPECT_EQ(fut->conId, 495512563);
}

TEST_F(ClientTest, TicksUpdateTheLiveTickerWithSentinelsAsNaN) {
    connect();
    auto spy = contract(Option("SPY", "20250117", 450, "C", "SMART", "100", "USD"));
    auto ticker = market_data(spy, "233");
    server->next_message();
    // In the price frames the version 6 and the request id 1 are followed by the tick type, the
    // price and the size.
    server->send_all({
        {"81", "1", "0.01", "9c0001", "3"},
        {"58", "1", "1", "3"},
        {"1", "6", "1", "1", "1.25", "10", "0"},                            // bid and its size
        {"1", "6", "1", "2", "-1", "0", "0"},                               // no ask: -1 kept
        {"1", "6", "1", "9", "1.7976931348623157E308", "2147483647", "0"},  // unset close
        {"2", "6", "1", "8", "1234.5"},                                     // volume
        {"2", "6", "1", "5", "9223372036854775807"},                        // unset last size
        {"45", "6", "1", "49", "0"},                                        // not halted
        {"46", "6", "1", "48", "1.30;2;1700000000123;1300;1.28;false"},     // RT volume
        {"21", "1", "13", "1", "0.25", "-2", "1.2", "-1", "0.05", "-2", "-0.01", "450.5"},
        {"21", "1", "12", "0", "-1", "-1", "-1", "-1", "-2", "0.3", "-2", "-1"},
    });
    ASSERT_TRUE(events.wait_for("tickers SPY"));
    on_loop([&] {
        const Ticker& t = *ticker;
        EXPECT_EQ(t.contract, spy);
        EXPECT_EQ(t.minTick, 0.01);
        EXPECT_EQ(t.marketDataType, 3);
        EXPECT_EQ(t.bid, 1.25);
        EXPECT_EQ(t.bidSize, 10);
        EXPECT_EQ(t.ask, -1);
        EXPECT_EQ(t.askSize, 0);
        // The largest double stands for a price that is not set. It has to become NaN, or it would
        // pass for a real close.
        EXPECT_TRUE(std::isnan(t.close));
        EXPECT_EQ(t.volume, 1234.5);
        EXPECT_EQ(t.halted, 0);
        // The last price, its size, the volume and the average price come from entries 1, 2, 4 and
        // 5 of the list separated by semicolons.
        EXPECT_EQ(t.last, 1.30);
        EXPECT_EQ(t.lastSize, 2);  // from RT volume, after the unset last size
        EXPECT_EQ(t.rtVolume, 1300);
        EXPECT_EQ(t.vwap, 1.28);
        // The mark for a value that was not computed depends on the field: -2 for delta and vega,
        // but -1 for implied volatility, the dividend and the underlying price. One mark for all
        // would not do, since a delta can truly be -1.
        ASSERT_TRUE(t.modelGreeks);
        EXPECT_EQ(t.modelGreeks->tickAttrib, 1);
        EXPECT_EQ(t.modelGreeks->impliedVol, 0.25);
        EXPECT_TRUE(std::isnan(t.modelGreeks->delta));
        EXPECT_EQ(t.modelGreeks->optPrice, 1.2);
        EXPECT_TRUE(std::isnan(t.modelGreeks->pvDividend));
        EXPECT_TRUE(std::isnan(t.modelGreeks->vega));
        EXPECT_EQ(t.modelGreeks->theta, -0.01);
        EXPECT_EQ(t.modelGreeks->undPrice, 450.5);
        ASSERT_TRUE(t.lastGreeks);
        EXPECT_TRUE(std::isnan(t.lastGreeks->impliedVol));
        EXPECT_EQ(t.lastGreeks->delta, -1);  // a real delta of -1 stays
        EXPECT_TRUE(std::isnan(t.lastGreeks->undPrice));
        // Tick types 13 and 12 filled the model and last greeks. No frame came for the bid side,
        // so that one stays empty.
        EXPECT_FALSE(t.bidGreeks);
    });
}

TEST_F(ClientTest, OneEventPerReadWithEachChangedTickerOnceInOrder) {
    connect();
    auto a = contract(Stock("A", "SMART", "USD"));
    auto b = contract(Stock("B", "SMART", "USD"));
    // A gets request id 1 and B gets id 2, which the frames below refer to.
    market_data(a);
    market_data(b);
    server->next_message();
    server->next_message();
    // Id 2 changes first, so the event names B before A, and the second change of B adds no second
    // entry. The three frames that are skipped must not cost the others their event.
    server->send_all({{"1", "6", "2", "1", "10", "1", "0"},
                      {"1", "6", "1", "1", "20", "1", "0"},
                      {"1", "6", "2", "2", "11", "1", "0"},
                      {"999", "1", "whatever"},          // unknown id: skipped
                      {"1", "6", "1", "bad", "1", "1"},  // malformed: skipped
                      {"2", "6", "77", "0", "5"}});      // no such request
    ASSERT_TRUE(events.wait_for("tickers B A"));
    // Nothing changed: no event.
    server->send_all({{"1", "6", "1", "1", "20", "1", "0"}, {"2", "6", "1", "0", "1"}});
    // The bid size goes from 1 to 3. This frame follows the unchanged ones, so an event wrongly
    // raised for those would already be in the counts below.
    server->send({"2", "6", "1", "0", "3"});
    ASSERT_TRUE(events.wait_for("tickers A"));
    EXPECT_EQ(events.count("tickers B A"), 1u);
    EXPECT_EQ(events.count("tickers A"), 1u);
}

TEST_F(ClientTest, MarketDataAndDepthOfOneContractObjectShareOneTicker) {
    connect();
    auto btc = contract(Crypto("BTC", "PAXOS", "USD"));
    auto same_id = contract(Crypto("BTC", "PAXOS", "USD"));
    // Equal ids in two separate objects: tickers are shared by contract object and not by conId,
    // so `same_id` gets a ticker of its own.
    btc->conId = same_id->conId = 479624278;
    auto depth = on_loop([&] { return client->reqMktDepth(btc, 2, false); });
    auto top = market_data(btc);
    auto other = market_data(same_id);
    EXPECT_EQ(depth, top);
    EXPECT_NE(top, other);
    // Depth took id 1, the market data of the same object id 2, and that of the other object id 3.
    // Two ids may thus lead to one ticker.
    EXPECT_EQ(on_loop([&] { return client->tickerForReqId(1); }), top);
    EXPECT_EQ(on_loop([&] { return client->tickerForReqId(2); }), top);
    EXPECT_EQ(on_loop([&] { return client->tickerForReqId(3); }), other);
    EXPECT_EQ(on_loop([&] { return client->reqMktData(btc, "", false, false); }),
              top);  // no second request

    for (int i = 0; i < 3; ++i) server->next_message();
    // After the request id, message 12 has the row, the operation (0 inserts, 1 updates), the side
    // (1 is bid), the price and the size. The bid of 100.5 enters at row 0 and 100.75 pushes it to
    // row 1. The bid of 100 at row 2 falls outside the two rows asked for, and row 1 then becomes
    // 100.6 with size 2. Message 13 also names the market maker, ahead of the operation.
    server->send_all({{"12", "1", "1", "0", "0", "1", "100.5", "0.25"},             // bid insert
                      {"13", "1", "1", "0", "PAXOS", "0", "0", "101", "0.5", "0"},  // ask insert
                      {"12", "1", "1", "0", "0", "1", "100.75", "1"},               // better bid
                      {"12", "1", "1", "2", "0", "1", "100", "1"},      // capped at 2 rows
                      {"12", "1", "1", "1", "1", "1", "100.6", "2"}});  // update row 1
    ASSERT_TRUE(events.wait_for("tickers BTC"));
    on_loop([&] {
        ASSERT_EQ(top->domBids.size(), 2u);
        EXPECT_EQ(top->domBids[0].price, 100.75);
        EXPECT_EQ(top->domBids[1].price, 100.6);
        EXPECT_EQ(top->domBids[1].size, 2);
        ASSERT_EQ(top->domAsks.size(), 1u);
        EXPECT_EQ(top->domAsks[0].marketMaker, "PAXOS");
    });
    // The book is emptied on a reset; the error names the contract of the request.
    server->send(FakeTwsServer::error_message(1, error_code::DEPTH_RESET,
                                              "Market depth data has been RESET."));
    ASSERT_TRUE(events.wait_for("error 1 317 Market depth data has been RESET. [BTC]"));
    on_loop([&] { EXPECT_TRUE(top->domBids.empty() && top->domAsks.empty()); });

    // Cancelling one request keeps the ticker for the other.
    on_loop([&] { client->cancelMktDepth(btc); });
    EXPECT_EQ(on_loop([&] { return client->tickerForReqId(1); }), nullptr);
    EXPECT_EQ(on_loop([&] { return client->tickerForReqId(2); }), top);
}

TEST_F(ClientTest, HaltedDepthIsRequestedAgain) {
    connect();
    auto btc = contract(Crypto("BTC", "PAXOS", "USD"));
    auto ticker = on_loop([&] { return client->reqMktDepth(btc, 1, false); });
    server->next_message();
    server->send(FakeTwsServer::error_message(
        1, error_code::DEPTH_HALTED, "Market depth data has been HALTED. Please re-subscribe."));
    // The halted request is cancelled under its old id 1 before the new one goes out.
    EXPECT_EQ(server->next_message(), (Fields{"11", "1", "1", "0"}));
    // Index 2 is the request id, behind the message number and the version.
    EXPECT_EQ(server->next_message()[2], "2");
    // The ticker moves over to the new id, so whoever holds it goes on seeing the book.
    EXPECT_EQ(on_loop([&] { return client->tickerForReqId(2); }), ticker);
}

TEST_F(ClientTest, AccountSummaryAndUpdatesCompleteWithTheirRowsAndKeepStreaming) {
    connect();
    auto c = client;
    auto summary = start([c] { return c->accountSummaryAsync(); });
    server->next_message();
    server->send_all({{"63", "1", "1", "DU111", "NetLiquidation", "1000.5", "USD"},
                      {"63", "1", "1", "DU111", "AccountType", "INDIVIDUAL", ""},
                      {"64", "1", "1"}});
    // Message 64 marks the end of the rows and completes the future with those received so far.
    const auto rows = finish(summary);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], (AccountValue{"DU111", "AccountType", "INDIVIDUAL", "", ""}));
    // The request stays open after its end message: a later row arrives as an event, since the
    // future is already done.
    server->send({"63", "1", "1", "DU111", "NetLiquidation", "1001", "USD"});
    EXPECT_TRUE(events.wait_for("summary DU111 NetLiquidation 1001 USD"));

    auto updates = start([c] { return c->reqAccountUpdatesMultiAsync("DU111", ""); });
    server->next_message();
    server->send_all(
        {{"73", "1", "2", "DU111", "", "CashBalance", "5,000", "EUR"}, {"74", "1", "2"}});
    EXPECT_EQ(finish(updates).size(), 1u);
    // Values stay text, so "5,000" keeps its comma. The double space is the empty field between
    // the account and the tag.
    EXPECT_TRUE(events.has("value DU111  CashBalance 5,000 EUR"));

    // An error for a pending request fails it; notices do not.
    auto refused = start([c] { return c->reqAccountUpdatesMultiAsync("X9", ""); });
    server->next_message();
    // Both errors name the pending request 3. The exception text below shows that the first left
    // it waiting and the second ended it.
    server->send_all(
        {FakeTwsServer::error_message(3, error_code::ACCOUNT_DATA_UNSUBSCRIBED,
                                      "API client has been unsubscribed from account data."),
         FakeTwsServer::error_message(3, error_code::VALIDATION_FAILED,
                                      "Error validating request: invalid account")});
    try {
        finish(refused);
        ADD_FAILURE() << "no failure";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error validating request: invalid account (code 321)");
    }
}

TEST_F(ClientTest, PositionsAndPnl) {
    connect();
    auto c = client;
    auto positions = start([c] { return c->reqPositionsAsync(); });
    server->next_message();
    server->send_all({{"61", "3", "DU111", "265598", "AAPL", "STK", "", "0", "", "", "NASDAQ",
                       "USD", "AAPL", "NMS", "10.5", "150.25"},
                      {"61", "3", "DU111", "1", "SPY", "OPT", "20250117", "450", "P", "100", "",
                       "USD", "SPY   250117P00450000", "SPY", "0", "120"},
                      {"62", "1"}});
    const auto got = finish(positions);
    // A quantity of 0 is no reason to leave a row out: the SPY option is returned and raises its
    // event like the other.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].contract.conId, 265598);
    EXPECT_EQ(got[0].contract.tradingClass, "NMS");
    EXPECT_EQ(got[0].position, 10.5);
    EXPECT_EQ(got[1].contract.right, "P");
    EXPECT_EQ(got[1].contract.strike, 450);
    EXPECT_TRUE(events.has("position DU111 SPY OPT 0 120"));

    // The positions request took no id, so this one is the first to need one and gets 1.
    auto pnl = on_loop([&] { return client->reqPnL("DU111", ""); });
    EXPECT_EQ(on_loop([&] { return client->reqPnL("DU111", ""); }),
              pnl);  // one request per account
    server->next_message();
    server->send({"94", "1", "12.5", "1.7976931348623157E308", "-3"});
    ASSERT_TRUE(events.wait_for("pnl DU111 12.5 nan -3"));
    on_loop([&] {
        EXPECT_EQ(pnl->dailyPnL, 12.5);
        // NaN never compares equal, not even to itself, so the unset figure needs isnan.
        EXPECT_TRUE(std::isnan(pnl->unrealizedPnL));
        EXPECT_EQ(pnl->realizedPnL, -3);
    });
}

// The positions request carries no id: when the workstation answers it with an error, or
// stops before the end of the list, the request fails after a time limit.
TEST_F(ClientTest, APositionsRequestWithoutAnAnswerFailsAfterItsTimeLimit) {
    // Set ahead of connect() so that the client works with the short limit, which the failure text
    // gives as 0.3 s.
    options.silence_limit = 300ms;
    connect();
    auto c = client;
    const std::vector<std::pair<const char*, std::vector<Fields>>> cases = {
        {"no answer", {}},
        {"an error without a request id",
         {FakeTwsServer::error_message(-1, error_code::VALIDATION_FAILED,
                                       "Error validating request")}},
        {"no end of the list",
         {{"61", "3", "DU111", "265598", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL",
           "NMS", "10", "150"}}},
    };
    for (const auto& [name, answer] : cases) {
        // Each round asks again on the same connection, so a request that timed out must not stand
        // in the way of the next one.
        auto positions = start([c] { return c->reqPositionsAsync(); });
        server->next_message();
        if (!answer.empty()) server->send_all(answer);
        try {
            finish(positions);
            ADD_FAILURE() << name << ": no failure";
        } catch (const RuntimeError& e) {
            // The text is the same in all three cases: an error with id -1 cannot be tied to this
            // request, and rows without the end message do not complete it.
            EXPECT_STREQ(e.what(),
                         "TWS/IB Gateway did not answer the positions request within 0.3 s")
                << name;
        }
    }
    // Running out of time fails the request alone and leaves the connection up.
    EXPECT_TRUE(on_loop([this] { return client->isConnected(); }));
}

}  // namespace
}  // namespace tickwell::tws
