// The paced line to the workstation: lanes take turns, requests whose reason has gone leave
// the queue unsent, and a lane's requests are bounded.
#include "client_fixture.hpp"

#include "tws/message_ids.hpp"

#include <boost/asio/cancellation_signal.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

namespace tickwell::tws {
namespace {

namespace asio = boost::asio;

constexpr Lane LANE_A = 1;
constexpr Lane LANE_B = 2;

// A message as one line, for comparisons with readable failures.
std::string line(const Fields& message) { return fmt::format("{}", fmt::join(message, " ")); }

// One position of `symbol`, as the workstation sends it.
Fields position_row(const std::string& symbol) {
    return {"61", "3", "DU111", "1",   symbol, "STK", "",  "0",
            "",   "",  "SMART", "USD", symbol, "NMS", "1", "1"};
}

// The symbols of an answer to a positions request.
asio::awaitable<std::vector<std::string>> symbols_of(
    asio::awaitable<std::vector<Position>> request) {
    std::vector<std::string> symbols;
    for (const Position& position : co_await std::move(request)) {
        symbols.push_back(position.contract.symbol);
    }
    co_return symbols;
}

// Whether a request started on `loop` ended with its caller's cancellation.
bool ended_by_cancellation(std::future<void>& request, const std::shared_ptr<EventLoop>& loop) {
    if (request.wait_for(15s) != std::future_status::ready) return false;
    try {
        testing::settled_outcome(request, {loop});
    } catch (...) {
        return is_cancellation(std::current_exception());
    }
    return false;
}

// One lane's backlog holds up another lane's request by a slot or two, not by the backlog; the
// pace stays, and each positions request gets the answer to its own message, in the order the
// messages were written rather than asked.
TEST_F(ClientTest, LanesTakeTurnsAtTheSamePace) {
    options.pacing = {10, 1s};
    connect();
    auto c = client;
    constexpr int backlog = 12;
    on_loop([&] {
        for (int i = 0; i < backlog; ++i) {
            client->reqMktData(contract(Stock("A" + std::to_string(i), "SMART", "USD")), "", false,
                               false, LANE_A);
        }
    });
    auto flooder = start([c] { return symbols_of(c->reqPositionsAsync(LANE_A)); });
    auto other = start([c] { return symbols_of(c->reqPositionsAsync(LANE_B)); });

    std::vector<FakeTwsServer::Received> received;
    std::vector<std::size_t> positions_at;
    for (int i = 0; i < backlog + 2; ++i) {
        received.push_back(server->next_received());
        if (received.back().fields.at(0) != std::to_string(msg::out::REQ_POSITIONS)) continue;
        positions_at.push_back(received.size() - 1);
        server->send_all(
            {position_row(positions_at.size() == 1 ? "FIRST" : "SECOND"), {"62", "1"}});
    }
    // The first message of the backlog may have left before the other lane asked.
    ASSERT_EQ(positions_at.size(), 2u);
    EXPECT_LE(positions_at[0], 2u);
    EXPECT_EQ(positions_at[1], received.size() - 1);
    EXPECT_EQ(finish(other), std::vector<std::string>{"FIRST"});
    EXPECT_EQ(finish(flooder), std::vector<std::string>{"SECOND"});

    std::vector<std::string> backlog_sent;
    for (const auto& message : received) {
        if (message.fields.at(0) == std::to_string(msg::out::REQ_MKT_DATA)) {
            backlog_sent.push_back(message.fields.at(4));
        }
    }
    std::vector<std::string> asked;
    for (int i = 0; i < backlog; ++i) asked.push_back("A" + std::to_string(i));
    EXPECT_EQ(backlog_sent, asked);
    // 14 messages at 10 a second span 13 slots; a little less when the first was delivered late.
    EXPECT_GE(received.back().at - received.front().at, 1100ms);
}

// A cancel that finds its request still queued takes it back, whichever lane either is in:
// neither is sent, and the next message of the lane follows at once.
TEST_F(ClientTest, ARequestAndItsCancelThatMeetInTheQueueAreNeverSent) {
    options.pacing = {5, 1s};
    connect();
    struct Case {
        const char* name;
        std::function<void(const ContractPtr&)> request;
        std::function<void(const ContractPtr&)> cancel;
    };
    const std::vector<Case> cases = {
        {"market data",
         [&](const ContractPtr& c) { client->reqMktData(c, "", false, false, LANE_A); },
         [&](const ContractPtr& c) { client->cancelMktData(c, LANE_A); }},
        {"market depth", [&](const ContractPtr& c) { client->reqMktDepth(c, 5, false, LANE_A); },
         [&](const ContractPtr& c) { client->cancelMktDepth(c, LANE_A); }},
        {"P&L", [&](const ContractPtr& c) { client->reqPnL(c->symbol, "", LANE_A); },
         [&](const ContractPtr& c) { client->cancelPnL(c->symbol, "", LANE_A); }},
        {"market data of the own lane, cancelled in another",
         [&](const ContractPtr& c) { client->reqMktData(c, "", false, false, OWN_LANE); },
         [&](const ContractPtr& c) { client->cancelMktData(c, LANE_B); }},
    };
    int round = 0;
    for (const auto& k : cases) {
        const std::string tag = std::to_string(++round);
        auto blocker = contract(Stock("BLOCK" + tag, "SMART", "USD"));
        auto subject = contract(Stock("DU" + tag, "SMART", "USD"));
        auto marker = contract(Stock("MARK" + tag, "SMART", "USD"));
        on_loop([&] {
            client->reqMktData(blocker, "", false, false, LANE_A);
            k.request(subject);
            k.cancel(subject);
            client->reqMktData(marker, "", false, false, LANE_A);
        });
        EXPECT_EQ(server->next_message().at(4), "BLOCK" + tag) << k.name;
        const std::string next = line(server->next_message());
        EXPECT_NE(next.find(" MARK" + tag + " "), std::string::npos) << k.name << ": " << next;
    }
}

// An awaited request whose caller cancels it while it is queued leaves the queue and ends with
// the cancellation. Once sent, the cancellation drops its entry: a stream it opened is
// cancelled, and its late answer is passed over.
TEST_F(ClientTest, AnAwaitedRequestCancelledByItsCallerIsNeverSentOrIsLetGo) {
    options.pacing = {5, 1s};
    options.silence_limit = 60s;  // nothing here ends by its time limit
    connect();
    auto c = client;
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>()> request;
        int request_id;  // of the message that asks
        int cancel_id;   // of the message that cancels the stream it opens; 0: none
        std::function<std::vector<Fields>(const std::string& reqId)> late_answer;
    };
    const std::vector<Case> cases = {
        {"contract details",
         [c] {
             return ignoring_result(c->qualifyContractsAsync(
                 {std::make_shared<Contract>(Stock("IBM", "SMART", "USD"))}, LANE_A));
         },
         msg::out::REQ_CONTRACT_DATA, 0,
         [](const std::string& reqId) {
             return std::vector<Fields>{
                 FakeTwsServer::contract_data(std::stoi(reqId), Stock("IBM", "NYSE", "USD")),
                 {"52", "1", reqId}};
         }},
        {"account summary",
         [c] { return ignoring_result(c->accountSummaryAsync("All", "NetLiquidation", LANE_A)); },
         msg::out::REQ_ACCOUNT_SUMMARY, msg::out::CANCEL_ACCOUNT_SUMMARY,
         [](const std::string& reqId) {
             return std::vector<Fields>{{"63", "1", reqId, "DU111", "NetLiquidation", "1", "USD"},
                                        {"64", "1", reqId}};
         }},
        {"account updates",
         [c] { return ignoring_result(c->reqAccountUpdatesMultiAsync("DU111", "", LANE_A)); },
         msg::out::REQ_ACCOUNT_UPDATES_MULTI, msg::out::CANCEL_ACCOUNT_UPDATES_MULTI,
         [](const std::string& reqId) {
             return std::vector<Fields>{{"74", "1", reqId}};
         }},
        {"positions", [c] { return ignoring_result(c->reqPositionsAsync(LANE_A)); },
         msg::out::REQ_POSITIONS, 0,
         [](const std::string&) {
             return std::vector<Fields>{{"62", "1"}};
         }},
    };
    std::array<asio::cancellation_signal, 4> queued_signals;
    std::array<asio::cancellation_signal, 4> sent_signals;
    ASSERT_EQ(cases.size(), queued_signals.size());
    const auto cancel = [&](auto& signals) {
        on_loop([&] {
            for (auto& signal : signals) signal.emit(asio::cancellation_type::terminal);
        });
    };

    // Queued behind three messages of their lane, then cancelled.
    on_loop([&] {
        for (int i = 0; i < 3; ++i) {
            client->reqMktData(contract(Stock("BLOCK" + std::to_string(i), "SMART", "USD")), "",
                               false, false, LANE_A);
        }
    });
    std::vector<std::future<void>> queued;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        queued.push_back(start(cases[i].request, queued_signals[i].slot()));
    }
    cancel(queued_signals);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(ended_by_cancellation(queued[i], loop)) << cases[i].name;
    }
    on_loop([&] {
        client->reqMktData(contract(Stock("MARK", "SMART", "USD")), "", false, false, LANE_A);
    });
    for (const char* expected : {"BLOCK0", "BLOCK1", "BLOCK2", "MARK"}) {
        EXPECT_EQ(server->next_message().at(4), expected);
    }

    // Sent, then cancelled: the streams are cancelled, and the late answers change nothing.
    std::vector<std::future<void>> sent;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        sent.push_back(start(cases[i].request, sent_signals[i].slot()));
        const Fields request = server->next_message();
        EXPECT_EQ(request.at(0), std::to_string(cases[i].request_id)) << cases[i].name;
        ids.push_back(request.size() > 3 ? request[2] : "");
    }
    cancel(sent_signals);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(ended_by_cancellation(sent[i], loop)) << cases[i].name;
        if (cases[i].cancel_id != 0) {
            EXPECT_EQ(server->next_message(),
                      (Fields{std::to_string(cases[i].cancel_id), "1", ids[i]}))
                << cases[i].name;
        }
    }
    // A positions request written before the late answer of the one let go gets its own.
    auto positions = start([c] { return symbols_of(c->reqPositionsAsync(LANE_B)); });
    EXPECT_EQ(server->next_message(), (Fields{"61", "1"}));
    for (std::size_t i = 0; i < cases.size(); ++i) server->send_all(cases[i].late_answer(ids[i]));
    server->send_all({position_row("NEW"), {"62", "1"}});
    EXPECT_EQ(finish(positions), std::vector<std::string>{"NEW"});
    EXPECT_TRUE(on_loop([this] { return client->isConnected(); }));
    EXPECT_EQ(server->pending_messages(), 0u);
}

// Requests of a lane beyond its bound are refused at once; its cancels, the own lane and the
// other lanes are not, and the lane takes requests again once its queue has room.
TEST_F(ClientTest, ALaneBeyondItsBoundIsRefusedButNeverItsCancels) {
    options.pacing = {20, 1s};
    options.max_queued_requests_per_lane = 3;
    connect();
    auto c = client;
    auto streaming = contract(Stock("LIVE", "SMART", "USD"));
    on_loop([&] { client->reqMktData(streaming, "", false, false, LANE_A); });
    EXPECT_EQ(server->next_message().at(4), "LIVE");

    const std::string full =
        "Too many requests waiting to be sent to TWS/IB Gateway for this client: at most 3";
    std::vector<std::string> refused;
    const auto refusal = [&](const std::function<void()>& request) {
        try {
            request();
        } catch (const RuntimeError& e) {
            refused.push_back(e.what());
        }
    };
    on_loop([&] {
        // Another lane takes the next slot, so that all three of lane A's requests wait.
        client->reqMktData(contract(Stock("OTHER", "SMART", "USD")), "", false, false, LANE_B);
        for (const char* symbol : {"A0", "A1", "A2"}) {
            client->reqMktData(contract(Stock(symbol, "SMART", "USD")), "", false, false, LANE_A);
        }
        refusal([&] {
            client->reqMktData(contract(Stock("A3", "SMART", "USD")), "", false, false, LANE_A);
        });
        refusal([&] { client->reqPnL("DU111", "", LANE_A); });
        client->cancelMktData(streaming, LANE_A);
        for (const char* symbol : {"OWN0", "OWN1", "OWN2", "OWN3"}) {
            client->reqMktData(contract(Stock(symbol, "SMART", "USD")), "", false, false, OWN_LANE);
        }
    });
    auto qualify = start([c] {
        return c->qualifyContractsAsync({std::make_shared<Contract>(Stock("A4"))}, LANE_A);
    });
    try {
        finish(qualify);
    } catch (const RuntimeError& e) {
        refused.push_back(e.what());
    }
    EXPECT_EQ(refused, (std::vector<std::string>{full, full, full}));

    std::vector<std::string> sent;
    for (int i = 0; i < 9; ++i) {
        const Fields message = server->next_message();
        sent.push_back(message.size() > 4 ? message[4] : line(message));
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"2 2 1", "A0", "A1", "A2", "OTHER", "OWN0", "OWN1",
                                              "OWN2", "OWN3"}));
    // Sent, the requests make room again.
    on_loop([&] {
        client->reqMktData(contract(Stock("A5", "SMART", "USD")), "", false, false, LANE_A);
    });
    EXPECT_EQ(server->next_message().at(4), "A5");
}

}  // namespace
}  // namespace tickwell::tws
