#include "client_fixture.hpp"

#include "tws/message_ids.hpp"

#include <algorithm>
#include <functional>

namespace tickwell::tws {
namespace {

namespace asio = boost::asio;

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

// A request that waits for an answer fails when none comes within its time limit; a stream
// it opened is cancelled, and an answer that comes later changes nothing.
TEST_F(ClientTest, ARequestWithoutAnAnswerFailsAfterItsTimeLimit) {
    options.silence_limit = 300ms;
    connect();
    auto c = client;
    struct Case {
        const char* name;
        std::function<std::future<void>()> request;
        std::string error;
        std::string cancel;  // the message id of the cancel, if any
        std::function<std::vector<Fields>(const std::string& reqId)> late_answer;
    };
    const std::vector<Case> cases = {
        {"contract details",
         [&] {
             auto msft = contract(Stock("MSFT", "SMART", "USD"));
             return start([c, msft] { return ignoring_result(c->qualifyContractsAsync({msft})); });
         },
         "TWS/IB Gateway did not answer the contract details request for MSFT within 0.3 s", "",
         [](const std::string& reqId) {
             Contract msft = Stock("MSFT", "NASDAQ", "USD");
             msft.conId = 272093;
             return std::vector<Fields>{FakeTwsServer::contract_data(std::stoi(reqId), msft),
                                        {"52", "1", reqId}};
         }},
        {"account summary",
         [&] { return start([c] { return ignoring_result(c->accountSummaryAsync()); }); },
         "TWS/IB Gateway did not answer the account summary request within 0.3 s",
         std::to_string(msg::out::CANCEL_ACCOUNT_SUMMARY),
         [](const std::string& reqId) {
             return std::vector<Fields>{{"64", "1", reqId}};
         }},
        {"account updates",
         [&] {
             return start(
                 [c] { return ignoring_result(c->reqAccountUpdatesMultiAsync("DU111", "")); });
         },
         "TWS/IB Gateway did not answer the account updates request for DU111 within 0.3 s",
         std::to_string(msg::out::CANCEL_ACCOUNT_UPDATES_MULTI),
         [](const std::string& reqId) {
             return std::vector<Fields>{{"74", "1", reqId}};
         }},
    };
    for (const auto& k : cases) {
        auto request = k.request();
        const std::string reqId = server->next_message().at(2);
        try {
            finish(request);
            ADD_FAILURE() << k.name << ": no failure";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), k.error) << k.name;
        }
        if (!k.cancel.empty()) {
            EXPECT_EQ(server->next_message(), (Fields{k.cancel, "1", reqId})) << k.name;
        }
        server->send_all(k.late_answer(reqId));
    }
    // The late answers went by unnoticed: the connection serves the next request.
    auto ibm = contract(Stock("IBM", "SMART", "USD"));
    auto qualify = start([c, ibm] { return c->qualifyContractsAsync({ibm}); });
    const std::string reqId = server->next_message().at(2);
    server->send_all({FakeTwsServer::contract_data(std::stoi(reqId), Stock("IBM", "NYSE", "USD")),
                      {"52", "1", reqId}});
    EXPECT_EQ(finish(qualify), std::vector<ContractPtr>{ibm});
    EXPECT_EQ(server->pending_messages(), 0u);
}

// How many entries the answer to a request holds.
template <class T>
asio::awaitable<std::size_t> size_of(asio::awaitable<std::vector<T>> request) {
    const std::vector<T> answer = co_await std::move(request);
    co_return answer.size();
}

// The time limit measures silence: each row of an answer restarts it. Rows that keep coming
// for longer than the limit in all are every one delivered; silence after a row fails the
// request one limit after that row.
TEST_F(ClientTest, EachRowOfAnAnswerRestartsItsTimeLimit) {
    constexpr auto limit = 1000ms;  // far above the rows' spacing, also on a loaded machine
    constexpr auto row_interval = limit / 10;
    constexpr int rows = 14;
    options.silence_limit = limit;
    connect();
    auto c = client;
    struct Case {
        const char* name;
        std::string request_id;  // of the message that asks
        std::function<std::future<std::size_t>()> request;
        std::function<Fields(const std::string& reqId, int row)> row;
        Fields end;               // "id" stands for the request id
        std::size_t answer_size;  // the size of the answer to a request that gets every row
        std::string error;
    };
    auto contract_row = [](const std::string& reqId, int) {
        Contract ibm = Stock("IBM", "NYSE", "USD");
        ibm.conId = 8314;
        return FakeTwsServer::contract_data(std::stoi(reqId), ibm);
    };
    auto account_row = [](std::string message, bool model_code) {
        return [message, model_code](const std::string& reqId, int row) {
            Fields fields{message, "1", reqId, "DU111"};
            if (model_code) fields.push_back("");
            fields.insert(fields.end(), {"Tag" + std::to_string(row), "1", "USD"});
            return fields;
        };
    };
    auto position_row = [](const std::string&, int row) {
        const std::string symbol = "S" + std::to_string(row);
        return Fields{"61",   "3",   "DU111", std::to_string(row + 1),
                      symbol, "STK", "",      "0",
                      "",     "",    "SMART", "USD",
                      symbol, "NMS", "1",     "1"};
    };
    const std::vector<Case> cases = {
        {"contract details",
         std::to_string(msg::out::REQ_CONTRACT_DATA),
         [&] {
             auto ibm = contract(Stock("IBM", "SMART", "USD"));
             return start([c, ibm] { return size_of(c->qualifyContractsAsync({ibm})); });
         },
         contract_row,
         {"52", "1", "id"},
         1,
         "TWS/IB Gateway did not answer the contract details request for IBM within 1 s"},
        {"account summary",
         std::to_string(msg::out::REQ_ACCOUNT_SUMMARY),
         [&] { return start([c] { return size_of(c->accountSummaryAsync()); }); },
         account_row("63", false),
         {"64", "1", "id"},
         rows,
         "TWS/IB Gateway did not answer the account summary request within 1 s"},
        {"account updates",
         std::to_string(msg::out::REQ_ACCOUNT_UPDATES_MULTI),
         [&] { return start([c] { return size_of(c->reqAccountUpdatesMultiAsync("DU111")); }); },
         account_row("73", true),
         {"74", "1", "id"},
         rows,
         "TWS/IB Gateway did not answer the account updates request for DU111 within 1 s"},
        {"positions",
         std::to_string(msg::out::REQ_POSITIONS),
         [&] { return start([c] { return size_of(c->reqPositionsAsync()); }); },
         position_row,
         {"62", "1"},
         rows,
         "TWS/IB Gateway did not answer the positions request within 1 s"},
    };
    // The request of the case; a cancel that a time-out sent before it is passed over.
    auto asked = [&](const Case& k) {
        for (;;) {
            const Fields message = server->next_message();
            if (message.at(0) == k.request_id) return message.size() > 2 ? message[2] : "";
        }
    };
    for (const auto& k : cases) {
        auto answered = k.request();
        std::string reqId = asked(k);
        for (int row = 0; row < rows; ++row) {
            ASSERT_EQ(answered.wait_for(row_interval), std::future_status::timeout) << k.name;
            server->send(k.row(reqId, row));
        }
        Fields end = k.end;
        std::replace(end.begin(), end.end(), std::string("id"), reqId);
        server->send(end);
        EXPECT_EQ(finish(answered), k.answer_size) << k.name;

        auto abandoned = k.request();
        reqId = asked(k);
        for (int row = 0; row < 3; ++row) {
            ASSERT_EQ(abandoned.wait_for(row_interval), std::future_status::timeout) << k.name;
            server->send(k.row(reqId, row));
        }
        const auto last_row = std::chrono::steady_clock::now();
        try {
            finish(abandoned);
            ADD_FAILURE() << k.name << ": no failure";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), k.error) << k.name;
        }
        const auto silence = std::chrono::steady_clock::now() - last_row;
        EXPECT_GE(silence, limit) << k.name;
        EXPECT_LT(silence, 3 * limit) << k.name;
    }
}

// The time limit times the workstation from the moment a request has been written, never its
// wait in our own line: a paced backlog of its own lane, or the turns of other lanes, that hold
// it for longer than the limit do not fail it, and the answer comes through; written and left
// unanswered, it fails one limit later.
TEST_F(ClientTest, TheTimeLimitStartsWhenTheRequestHasBeenWritten) {
    constexpr auto limit = 400ms;
    options.pacing = {4, 1s};
    options.silence_limit = limit;
    connect();
    server->answer_contract_details([](const Contract& requested) {
        Contract found = requested;
        found.conId = 1;
        return std::vector<Contract>{found};
    });
    server->on_message(msg::out::REQ_ACCOUNT_SUMMARY,
                       [](const Fields& request, FakeTwsServer& peer) {
                           peer.send({"64", "1", request.at(2)});
                       });
    server->on_message(msg::out::REQ_POSITIONS, [](const Fields&, FakeTwsServer& peer) {
        peer.send({"62", "1"});
    });
    auto c = client;
    std::vector<std::future<void>> backlog;
    for (int i = 0; i < 5; ++i) {
        auto stock = contract(Stock("S" + std::to_string(i), "SMART", "USD"));
        backlog.push_back(
            start([c, stock] { return ignoring_result(c->qualifyContractsAsync({stock})); }));
    }
    backlog.push_back(start([c] { return ignoring_result(c->accountSummaryAsync()); }));
    backlog.push_back(start([c] { return ignoring_result(c->reqPositionsAsync()); }));
    // Seven requests, one every 250 ms: the last leaves about 1.5 s after the first was asked.
    for (auto& request : backlog) EXPECT_NO_THROW(finish(request));
    for (std::size_t i = 0; i < backlog.size(); ++i) server->next_message();

    // Four other lanes go first, one slot each: a second in all, more than the limit.
    constexpr Lane late_lane = 5;
    const auto after_other_lanes = [&](const std::string& round, auto request) {
        on_loop([&] {
            for (Lane lane = 1; lane < late_lane; ++lane) {
                client->reqMktData(contract(Stock(fmt::format("{}{}", round, lane))), "", false,
                                   false, lane);
            }
        });
        auto asked = start(request);
        std::vector<std::string> sent;
        for (Lane lane = 1; lane < late_lane; ++lane) sent.push_back(server->next_message().at(4));
        EXPECT_EQ(sent,
                  (std::vector<std::string>{round + "1", round + "2", round + "3", round + "4"}));
        return asked;
    };
    auto answered = after_other_lanes(
        "A", [c] { return size_of(c->accountSummaryAsync("All", "NetLiquidation", late_lane)); });
    EXPECT_EQ(finish(answered), 0u);
    EXPECT_EQ(server->next_message().at(0), std::to_string(msg::out::REQ_ACCOUNT_SUMMARY));

    auto unanswered = after_other_lanes(
        "U", [c] { return size_of(c->reqAccountUpdatesMultiAsync("DU111", "", late_lane)); });
    const FakeTwsServer::Received written = server->next_received();
    EXPECT_EQ(written.fields.at(0), std::to_string(msg::out::REQ_ACCOUNT_UPDATES_MULTI));
    try {
        finish(unanswered);
        ADD_FAILURE() << "no failure";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(
            e.what(),
            "TWS/IB Gateway did not answer the account updates request for DU111 within 0.4 s");
    }
    // Not at once: the limit starts just before the write, which takes the peer a moment to
    // read on a loaded machine.
    EXPECT_GE(std::chrono::steady_clock::now() - written.at, limit / 2);
}

}  // namespace
}  // namespace tickwell::tws
