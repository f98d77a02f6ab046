#include "client_fixture.hpp"

namespace tickwell::tws {
namespace {

TEST_F(ClientTest, EachRequestSendsItsExactFields) {
    connect();
    auto aapl = contract(Stock("AAPL", "SMART", "USD"));
    auto btc = contract(Crypto("BTC", "PAXOS", "USD"));
    auto c = client;
    auto qualify = start([c, aapl] { return c->qualifyContractsAsync({aapl}); });
    EXPECT_EQ(server->next_message(), (Fields{"9", "8", "1", "0", "AAPL", "STK", "", "0", "", "",
                                              "SMART", "", "USD", "", "", "0", "", "", ""}));
    server->send({"52", "1", "1"});
    EXPECT_EQ(finish(qualify), (std::vector<ContractPtr>{nullptr}));

    market_data(aapl, "233");
    EXPECT_EQ(server->next_message(),
              (Fields{"1",     "11", "2",   "0", "AAPL", "STK", "",    "0", "",  "",
                      "SMART", "",   "USD", "",  "",     "0",   "233", "0", "0", ""}));
    on_loop([&] { client->reqMktDepth(btc, 1, false); });
    EXPECT_EQ(server->next_message(), (Fields{"10", "5", "3", "0", "BTC", "CRYPTO", "", "0", "", "",
                                              "PAXOS", "", "USD", "", "", "1", "0", ""}));
    on_loop([&] {
        client->cancelMktDepth(btc);
        client->cancelMktData(aapl);
    });
    EXPECT_EQ(server->next_message(), (Fields{"11", "1", "3", "0"}));
    EXPECT_EQ(server->next_message(), (Fields{"2", "2", "2"}));

    auto summary =
        start([c] { return c->accountSummaryAsync("All", "NetLiquidation,BuyingPower"); });
    EXPECT_EQ(server->next_message(),
              (Fields{"62", "1", "4", "All", "NetLiquidation,BuyingPower"}));
    auto updates = start([c] { return c->reqAccountUpdatesMultiAsync("DU111", ""); });
    EXPECT_EQ(server->next_message(), (Fields{"76", "1", "5", "DU111", "", "0"}));
    auto positions = start([c] { return c->reqPositionsAsync(); });
    EXPECT_EQ(server->next_message(), (Fields{"61", "1"}));
    on_loop([&] { client->reqPnL("DU111", ""); });
    EXPECT_EQ(server->next_message(), (Fields{"92", "6", "DU111", ""}));
    on_loop([&] { client->cancelPnL("DU111", ""); });
    EXPECT_EQ(server->next_message(), (Fields{"93", "6"}));

    // The default tags of the account summary.
    auto all = start([c] { return c->accountSummaryAsync(); });
    const Fields request = server->next_message();
    ASSERT_EQ(request.size(), 5u);
    EXPECT_EQ(request[3], "All");
    EXPECT_EQ(request[4], DEFAULT_ACCOUNT_SUMMARY_TAGS);
}

TEST_F(ClientTest, ContractDetailsRequestLeavesOutTheIssuerIdBeforeVersion176) {
    FakeTwsServer::Options opts;
    opts.server_version = 175;
    connect(opts);
    auto option = contract(Option("SPY", "20250117", 450.5, "P", "SMART", "100", "USD"));
    auto c = client;
    auto qualify = start([c, option] { return c->qualifyContractsAsync({option}); });
    EXPECT_EQ(server->next_message(),
              (Fields{"9", "8", "1", "0", "SPY", "OPT", "20250117", "450.5", "P", "100", "SMART",
                      "", "USD", "", "", "0", "", ""}));
    server->send({"52", "1", "1"});
    finish(qualify);
}

TEST_F(ClientTest, TextWithControlCharactersIsRefusedBeforeAnythingIsSent) {
    connect();
    auto c = client;
    auto bad_contract = contract(Stock(std::string("AA\0PL", 5), "SMART", "USD"));
    auto good = contract(Stock("MSFT", "SMART", "USD"));
    // The broker cannot know such a contract: a null result, as for an unknown one.
    auto qualify = start([c, bad_contract] { return c->qualifyContractsAsync({bad_contract}); });
    EXPECT_EQ(finish(qualify), (std::vector<ContractPtr>{nullptr}));
    EXPECT_THROW(market_data(bad_contract), InvalidArgumentError);
    EXPECT_THROW(market_data(good, "233\n"), InvalidArgumentError);
    EXPECT_THROW(on_loop([&] { return client->reqPnL("DU1\r", ""); }), InvalidArgumentError);
    auto summary = start([c] { return c->accountSummaryAsync("All\x01"); });
    EXPECT_THROW(finish(summary), InvalidArgumentError);
    auto updates = start([c] { return c->reqAccountUpdatesMultiAsync("DU\x7f", ""); });
    EXPECT_THROW(finish(updates), InvalidArgumentError);
    // Nothing left: the first message the server sees is the next valid request.
    market_data(good);
    EXPECT_EQ(server->next_message()[0], "1");
    EXPECT_EQ(server->pending_messages(), 0u);
    EXPECT_EQ(on_loop([&] { return client->tickerForReqId(1); }), nullptr);
}

TEST_F(ClientTest, RequestsAreQueuedInOrderAndPaced) {
    options.pacing = {3, 200ms};
    connect();
    std::vector<ContractPtr> contracts;
    for (int i = 0; i < 7; ++i)
        contracts.push_back(contract(Stock("S" + std::to_string(i), "SMART", "USD")));
    const auto started = std::chrono::steady_clock::now();
    on_loop([&] {
        for (const auto& c : contracts) client->reqMktData(c, "", false, false);
    });
    for (int i = 0; i < 7; ++i) {
        const Fields message = server->next_message();
        EXPECT_EQ(message[4], "S" + std::to_string(i));
    }
    // Three messages per 200 ms leave one every 67 ms: the seventh request 467 ms after
    // startApi.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
}

}  // namespace
}  // namespace tickwell::tws
