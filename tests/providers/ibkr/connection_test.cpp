#include "provider_fixture.hpp"

#include "common/errors.hpp"
#include "support/event_test_access.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <tuple>

namespace tickwell::testing {
namespace {

namespace asio = boost::asio;
using Lines = std::vector<std::string>;

const char* const NULL_TICK =
    R"({"bid":null,"ask":null,"last":null,"close":null,"open":null,"high":null,"low":null,)"
    R"("volume":null,"bidsize":null,"asksize":null,"lastsize":null,"bidlots":null,)"
    R"("asklots":null,"lastlots":null})";
const char* const NULL_POSITION = R"({"position":null,"costbasis":null})";

class ConnectionTest : public ProviderTest {
protected:
    // Each call of the client as its name and first argument.
    static Lines requests(const FakeTwsClient& fake) {
        Lines out;
        for (const auto& call : fake.calls()) {
            out.push_back(call.args.empty() ? call.name : call.name + " " + call.args.front());
        }
        return out;
    }

    std::future<void> start_on_broker(asio::awaitable<void> operation) {
        return asio::co_spawn(broker->executor(), std::move(operation), asio::use_future);
    }

    void account_row(const std::string& account, const std::string& tag, const std::string& value) {
        on_broker([&] { client().emit_account_value({account, tag, value, "USD", ""}); });
    }

    void position(const std::string& account, const tws::Contract& contract, double size) {
        on_broker([&] { client().emit_position({account, contract, size, 100.0}); });
    }
};

TEST_F(ConnectionTest, AConnectWithNothingRegistered) {
    LogCapture log;
    run(provider->connect());
    EXPECT_TRUE(provider->is_connected());
    EXPECT_EQ(client().calls(), (std::vector<FakeTwsClient::Call>{
                                    {"connectAsync", {"127.0.0.1", "7497", "1", "10", "true"}}}));
    EXPECT_EQ(lines(), Lines{"connected"});
    EXPECT_TRUE(log.wait_for("IBKR connected to 127.0.0.1:7497 (id=1)"));
}

// Instruments in registration order, accounts, P&L accounts in sorted order, then the
// positions stream; a failure is logged for its own item and the next one follows. What the
// workstation refuses for good (a symbol it cannot qualify, an account it does not manage) is
// told to the user, and nothing is requested for an account it does not manage.
TEST_F(ConnectionTest, AConnectRequestsEveryRegistrationAndGoesOnPastFailures) {
    LogCapture log;
    for (const char* symbol : {"MSFT", "xyz", "AAPL", "XYZ:stock"})
        run(provider->subscribe(symbol));
    for (const char* account : {"U3", "U2", "U1"}) run(provider->subscribe_account(account, {}));
    for (const char* account : {"DU2", "DU1", "U4"}) run(provider->subscribe_pnl(account));
    for (const char* account : {"U1", "U2"}) run(provider->subscribe_position(account));
    client().set_managed_accounts({"U1", "U3", "DU1", "DU2"});
    client().set_qualifier([](const tws::Contract& contract) -> std::optional<tws::Contract> {
        if (contract.symbol == "XYZ") return std::nullopt;
        return contract;
    });
    client().script("reqPnL", Outcome::fail<RuntimeError>("pnl refused"));

    run(provider->connect());
    EXPECT_EQ(requests(client()), (Lines{
                                      "connectAsync 127.0.0.1",
                                      "qualifyContractsAsync STK MSFT SMART USD",
                                      "reqMktData STK MSFT SMART USD",
                                      "qualifyContractsAsync STK XYZ SMART USD",
                                      "qualifyContractsAsync STK AAPL SMART USD",
                                      "reqMktData STK AAPL SMART USD",
                                      "reqAccountUpdatesMultiAsync U1",
                                      "reqAccountUpdatesMultiAsync U3",
                                      "reqPnL DU1",
                                      "reqPnL DU2",
                                      "reqPositionsAsync",
                                  }));
    const std::string unmanaged = "'. Available: U1, U3, DU1, DU2";
    EXPECT_EQ(lines(), (Lines{
                           "refused account U2: Invalid account 'U2" + unmanaged,
                           "refused account U4: Invalid account 'U4" + unmanaged,
                           "refused position U2: Invalid account 'U2" + unmanaged,
                           "refused symbol xyz: IBKR could not qualify contract for 'XYZ:stock'",
                           "refused symbol XYZ:stock: IBKR could not qualify contract for "
                           "'XYZ:stock'",
                           "connected",
                       }));
    EXPECT_TRUE(log.wait_for(
        "Re-subscribe failed for XYZ: IBKR could not qualify contract for 'XYZ:stock'"));
    EXPECT_TRUE(log.wait_for("Account subscribe failed: Invalid account 'U2" + unmanaged));
    EXPECT_TRUE(log.wait_for("PnL subscribe failed for DU1: pnl refused"));
    // Kept until their holders let go of them.
    EXPECT_EQ(provider->subscribed_symbols(), (Lines{"MSFT", "XYZ:stock", "AAPL"}));
}

// How a request made again at connect ends, and what is registered for it.
enum class Ending { TimedOut, ConnectionLost };

struct ReRequest {
    const char* name;
    asio::awaitable<void> (*subscribe)(providers::IBKRProvider&);
    const char* operation;  // the client's call for it at connect
    bool awaited;           // the connect waits for that call's answer
    const char* refused;    // the line that tells its holders, less the message
};

void PrintTo(const std::tuple<ReRequest, Ending>& row, std::ostream* out) {
    *out << std::get<0>(row).name
         << (std::get<1>(row) == Ending::TimedOut ? " timed out" : " connection lost");
}

const ReRequest RE_REQUESTS[] = {
    {"instrument", [](providers::IBKRProvider& p) { return p.subscribe("aapl:stock"); },
     "qualifyContractsAsync", true, "refused symbol aapl:stock"},
    {"account", [](providers::IBKRProvider& p) { return p.subscribe_account("u1"); },
     "reqAccountUpdatesMultiAsync", false, "refused account U1"},
    {"all", [](providers::IBKRProvider& p) { return p.subscribe_account("ALL"); },
     "accountSummaryAsync", true, "refused account ALL"},
    {"positions", [](providers::IBKRProvider& p) { return p.subscribe_position("u1"); },
     "reqPositionsAsync", true, "refused position U1"},
};

class ReRequestTest : public ConnectionTest,
                      public ::testing::WithParamInterface<std::tuple<ReRequest, Ending>> {};

// A request made again at connect that ends without data reaches the item's holders with the
// error a subscribe made while connected would have got, whether or not the connect waits for
// it; one that the loss of the connection ends keeps its item for the next connect, unsaid.
TEST_P(ReRequestTest, EndsInARefusalUnlessTheConnectionWasLost) {
    const ReRequest& item = std::get<0>(GetParam());
    const std::string timed_out = "TWS/IB Gateway did not answer the request within 10 s";
    run(item.subscribe(*provider));
    if (std::get<1>(GetParam()) == Ending::TimedOut) {
        client().script(item.operation, Outcome::fail<RuntimeError>(timed_out));
        run(provider->connect());
        const std::string refused = item.refused + (": " + timed_out);
        EXPECT_TRUE(eventually([&] {
            const auto seen = lines();
            return std::count(seen.begin(), seen.end(), refused) == 1;
        }));
        return;
    }
    auto gate = std::make_shared<Gate>();
    client().script(item.operation, Outcome::wait(gate));
    auto connecting = start(provider->connect());
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    if (!item.awaited) outcome(connecting);
    const std::weak_ptr<FakeTwsClient> lost = clients.back();
    lose_connection();
    if (item.awaited) {
        EXPECT_THROW(outcome(connecting), RuntimeError);
    }
    // The request has ended once only the test holds its client; its end is handled in the
    // next turn of the broker loop, or the one after.
    ASSERT_TRUE(eventually([&] { return lost.use_count() == 1; }));
    on_broker([] {});
    on_broker([] {});
    for (const auto& line : lines()) EXPECT_EQ(line.rfind("refused", 0), std::string::npos) << line;

    run(provider->connect());
    EXPECT_EQ(client().calls_named(item.operation).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Items, ReRequestTest,
    ::testing::Combine(::testing::ValuesIn(RE_REQUESTS),
                       ::testing::Values(Ending::TimedOut, Ending::ConnectionLost)),
    [](const ::testing::TestParamInfo<std::tuple<ReRequest, Ending>>& row) {
        return std::string(std::get<0>(row.param).name) +
               (std::get<1>(row.param) == Ending::TimedOut ? "_timed_out" : "_connection_lost");
    });

// What is requested for a connection of the local server goes on that connection's lane of
// the paced line, a cancel on the lane of whoever let go; what a connect requests again goes
// on the provider's own lane for whoever subscribed it last.
TEST_F(ConnectionTest, EachRequestGoesOnTheLaneOfWhomItIsFor) {
    client().set_managed_accounts({"U1"});
    connect();
    run(provider->subscribe("AAPL", {}, 7));
    run(provider->subscribe_account("U1", {}, 5));
    run(provider->subscribe_pnl("U1", 5));
    run(provider->subscribe_position("U1", {}, 3));
    run(provider->unsubscribe("AAPL", 9));
    run(provider->subscribe("MSFT", {}, 4));
    const auto lanes = [this] {
        Lines out;
        for (const auto& call : client().calls()) {
            const bool own = (call.lane & tws::OWN_LANES) != 0;
            out.push_back(call.name + (own ? " own " : " ") +
                          std::to_string(call.lane & ~tws::OWN_LANES));
        }
        return out;
    };
    EXPECT_EQ(lanes(), (Lines{"qualifyContractsAsync 7", "reqMktData 7",
                              "reqAccountUpdatesMultiAsync 5", "reqPnL 5", "reqPositionsAsync 3",
                              "cancelMktData 9", "qualifyContractsAsync 4", "reqMktData 4"}));
    lose_connection();
    run(provider->connect());
    EXPECT_EQ(lanes(),
              (Lines{"connectAsync 0", "qualifyContractsAsync own 4", "reqMktData own 4",
                     "reqAccountUpdatesMultiAsync own 5", "reqPnL own 5", "reqPositionsAsync 0"}));
}

// The requests at connect go out side by side. A subscribe that comes while they wait joins
// the start under way instead of repeating it; an unsubscribe drops its instrument's start.
TEST_F(ConnectionTest, TheReRequestHonoursSubscribesAndUnsubscribesMadeMeanwhile) {
    for (const char* symbol : {"AAPL", "MSFT", "IBM"}) run(provider->subscribe(symbol));
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < 3; ++i) client().script("qualifyContractsAsync", Outcome::wait(gate));
    auto connecting = start(provider->connect());
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 3; }));
    auto joined = start(provider->subscribe("MSFT"));
    run(provider->unsubscribe("IBM"));
    gate->release();
    connecting.get();
    joined.get();
    EXPECT_EQ(requests(client()), (Lines{
                                      "connectAsync 127.0.0.1",
                                      "qualifyContractsAsync STK AAPL SMART USD",
                                      "qualifyContractsAsync STK MSFT SMART USD",
                                      "qualifyContractsAsync STK IBM SMART USD",
                                      "reqMktData STK AAPL SMART USD (conId 1000)",
                                      "reqMktData STK MSFT SMART USD (conId 1001)",
                                  }));
    EXPECT_EQ(provider->subscribed_symbols(), (Lines{"AAPL", "MSFT"}));
}

// Clients decide how many registrations there are: the failure lines of a connect share one
// bound a second, and a line counts the others.
TEST_F(ConnectionTest, TheFailureLinesOfAConnectAreBoundedAndCounted) {
    constexpr std::size_t SYMBOLS = 150;
    for (std::size_t i = 0; i < SYMBOLS; ++i) run(provider->subscribe("S" + std::to_string(i)));
    client().set_qualifier(
        [](const tws::Contract&) -> std::optional<tws::Contract> { return std::nullopt; });
    LogCapture log;
    run(provider->connect());
    EXPECT_TRUE(log.wait_for("50 request failure lines were not logged (more than 100 a second)"));
    const std::string text = log.text();
    std::size_t logged = 0;
    for (auto at = text.find("Re-subscribe failed for S"); at != std::string::npos;
         at = text.find("Re-subscribe failed for S", at + 1)) {
        ++logged;
    }
    EXPECT_EQ(logged, log::limits::CLIENT_LINES_PER_SECOND);
}

TEST_F(ConnectionTest, AFailedConnectionIsLoggedAndRaised) {
    LogCapture log;
    client().script("connectAsync", Outcome::fail<RuntimeError>("connection refused"));
    EXPECT_EQ(failure<RuntimeError>(provider->connect()), "connection refused");
    EXPECT_FALSE(provider->is_connected());
    EXPECT_TRUE(log.wait_for("IBKR connect failed: connection refused"));
    EXPECT_TRUE(lines().empty());
}

TEST_F(ConnectionTest, AFailingOnConnectedFailsTheConnectThatIsUpNonetheless) {
    LogCapture log;
    run(provider->subscribe_pnl("DU1"));
    provider->on_connected = [] { throw RuntimeError("server gone"); };
    EXPECT_EQ(failure<RuntimeError>(provider->connect()), "server gone");
    EXPECT_TRUE(provider->is_connected());
    EXPECT_EQ(client().calls_named("reqPnL").size(), 1u);
    EXPECT_TRUE(log.wait_for("IBKR connect failed: server gone"));
}

// The keeper and the menu's Reconnect may ask at the same moment: the later connect waits
// for the attempt under way and shares its outcome.
TEST_F(ConnectionTest, AConnectDuringAnAttemptWaitsForItsOutcome) {
    for (const bool succeeds : {false, true}) {
        auto gate = std::make_shared<Gate>();
        client().script("connectAsync", Outcome::wait(gate));
        auto first = start(provider->connect());
        ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
        auto second = start_on_broker(provider->connect());
        on_broker([] {});  // the second connect waits now
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

        if (succeeds) {
            gate->release();
            first.get();
            second.get();
        } else {
            gate->fail(std::make_exception_ptr(RuntimeError("connection refused")));
            EXPECT_THROW(first.get(), RuntimeError);
            EXPECT_THROW(second.get(), RuntimeError);
        }
        EXPECT_EQ(provider->is_connected(), succeeds);
    }
    EXPECT_EQ(client().calls_named("connectAsync").size(), 2u);
    EXPECT_EQ(lines(), Lines{"connected"});

    // Every handler is attached once.
    run(provider->subscribe_account("U1", {}));
    account_row("U1", "NetLiquidation", "5");
    EXPECT_EQ(lines().size(), 2u);
}

// Every subscriber gets its null values, even when callbacks raise, and the provider starts
// afresh on a new client; registrations, snapshots and the last P&L stay.
TEST_F(ConnectionTest, ALossHandsOutNullValuesAndPreparesTheNextConnect) {
    LogCapture log;
    connect();
    run(provider->subscribe("aapl:stock"));
    run(provider->subscribe("MSFT"));
    run(provider->subscribe_account("U1", std::vector<std::string>{"NetLiquidation"}));
    run(provider->subscribe_account("U2", {}));
    run(provider->subscribe_account("U3", {}));
    account_row("U1", "NetLiquidation", "100");
    account_row("U2", "Cushion", "0.5");
    run(provider->subscribe_pnl("DU1"));
    on_broker([this] { client().emit_pnl({"DU1", "", 1, 2, 3}); });
    run(provider->subscribe_position("U1"));
    position("U1", tws::Stock("AAPL", "SMART", "USD"), 10);
    position("U1", tws::Stock("MSFT", "SMART", "USD"), 5);
    const auto ticker = on_broker([this] { return Access::tickers(*provider, "AAPL").back(); });
    on_broker([&] {
        ticker->bid = 10;
        client().emit_pending_tickers({ticker});
    });
    const auto old_client = clients.back();
    clear_lines();

    provider->on_tick = [this](const std::string& symbol, Json fields) {
        record("tick " + symbol, fields);
        if (symbol == "aapl:stock") throw RuntimeError("callback failed");
    };
    provider->on_account = [this](const std::string& account, Json fields) {
        record("account " + account, fields);
        throw RuntimeError("callback failed");
    };
    provider->on_position = [this](const std::string& account, const std::string& symbol,
                                   Json fields) {
        record("position " + account + " " + symbol, fields);
        throw RuntimeError("callback failed");
    };
    provider->on_disconnected = [this] {
        record("disconnected");
        throw RuntimeError("callback failed");
    };
    lose_connection();

    EXPECT_FALSE(provider->is_connected());
    EXPECT_EQ(lines(), (Lines{
                           std::string("tick aapl:stock ") + NULL_TICK,
                           std::string("tick MSFT ") + NULL_TICK,
                           R"(account U1 {"netliquidation":null})",
                           R"(account U2 {"cushion":null})",
                           std::string("position U1 AAPL ") + NULL_POSITION,
                           std::string("position U1 MSFT ") + NULL_POSITION,
                           "disconnected",
                       }));
    EXPECT_TRUE(log.wait_for("IBKR disconnected"));
    EXPECT_EQ(clients.size(), 2u);
    using Events = tws::EventTestAccess;
    EXPECT_EQ(Events::handler_count(old_client->accountValueEvent) +
                  Events::handler_count(old_client->pnlEvent) +
                  Events::handler_count(old_client->disconnectedEvent),
              0u);

    // What callers read is kept.
    EXPECT_EQ((*provider->get_snapshot("AAPL"))["bid"], 10.0);
    EXPECT_EQ(json::write(*provider->get_account_snapshot("U1"), json::Style::Compact),
              R"({"netliquidation":100.0})");
    EXPECT_TRUE(provider->get_pnl_snapshot("DU1").has_value());
    EXPECT_TRUE(provider->get_position_snapshot("U1", "AAPL").has_value());
    EXPECT_EQ(provider->get_diagnostics()["pending_symbol_subscriptions"], 0);

    // The next connect requests everything again, with each handler attached once.
    provider->on_account = [this](const std::string& account, Json fields) {
        record("account " + account, fields);
    };
    provider->on_connected = [this] { record("connected"); };
    clear_lines();
    run(provider->connect());
    EXPECT_EQ(requests(client()), (Lines{
                                      "connectAsync 127.0.0.1",
                                      "qualifyContractsAsync STK AAPL SMART USD",
                                      "reqMktData STK AAPL SMART USD (conId 1000)",
                                      "qualifyContractsAsync STK MSFT SMART USD",
                                      "reqMktData STK MSFT SMART USD (conId 1001)",
                                      "reqAccountUpdatesMultiAsync U1",
                                      "reqAccountUpdatesMultiAsync U2",
                                      "reqAccountUpdatesMultiAsync U3",
                                      "reqPnL DU1",
                                      "reqPositionsAsync",
                                  }));
    account_row("U1", "NetLiquidation", "101");
    EXPECT_EQ(lines(), (Lines{"connected", R"(account U1 {"netliquidation":101.0})"}));
}

TEST_F(ConnectionTest, AfterAReconnectEachNulledPositionGoesOutOnceEvenUnchanged) {
    connect();
    run(provider->subscribe_position("U1"));
    const tws::Contract aapl = tws::Stock("AAPL", "SMART", "USD");
    position("U1", aapl, 10);
    lose_connection();
    clear_lines();
    run(provider->subscribe_position("U1"));  // while disconnected: no replay
    EXPECT_TRUE(lines().empty());
    run(provider->connect());
    clear_lines();

    position("U1", aapl, 10);
    position("U1", aapl, 10);
    EXPECT_EQ(lines(), Lines{R"(position U1 AAPL {"position":10.0,"costbasis":100.0})"});
}

// A connection that ends while the attempt still requests the registrations ends the
// attempt with an error: on_connected is not called for a connection that is gone.
TEST_F(ConnectionTest, AConnectionLostWhileConnectingFailsTheAttempt) {
    run(provider->subscribe("AAPL"));
    auto gate = std::make_shared<Gate>();
    client().script("qualifyContractsAsync", Outcome::wait(gate));
    auto connecting = start(provider->connect());
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    lose_connection();

    try {
        outcome(connecting);
        ADD_FAILURE() << "the attempt did not fail";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "The connection to TWS/IB Gateway ended while connecting");
    }
    EXPECT_FALSE(provider->is_connected());
    EXPECT_EQ(lines(), (Lines{std::string("tick AAPL ") + NULL_TICK, "disconnected"}));

    run(provider->connect());
    EXPECT_EQ(lines().back(), "connected");
    EXPECT_EQ(client().calls_named("reqMktData").size(), 1u);
}

TEST_F(ConnectionTest, DisconnectClosesAnOpenConnectionBeforeItCompletes) {
    run(provider->disconnect());
    EXPECT_FALSE(provider->is_connected());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(clients.size(), 1u);

    connect();
    run(provider->subscribe("AAPL"));
    clear_lines();
    run(provider->disconnect());
    EXPECT_FALSE(provider->is_connected());
    EXPECT_EQ(lines(), (Lines{std::string("tick AAPL ") + NULL_TICK, "disconnected"}));
    EXPECT_EQ(clients.size(), 2u);
}

// A disconnect the user asked for, even one that ends a connect under way, is told as
// information; a loss nobody asked for is a warning.
TEST_F(ConnectionTest, OnlyALossNobodyAskedForIsAWarning) {
    LogCapture log;
    connect();
    run(provider->disconnect());
    EXPECT_TRUE(log.wait_for("INFO      providers.ibkr  IBKR disconnected\n"));

    run(provider->subscribe("AAPL"));
    auto gate = std::make_shared<Gate>();
    client().script("qualifyContractsAsync", Outcome::wait(gate));
    auto connecting = start(provider->connect());
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    run(provider->disconnect());
    EXPECT_THROW(outcome(connecting), RuntimeError);
    EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();

    connect();
    lose_connection();
    EXPECT_TRUE(log.wait_for("WARNING   providers.ibkr  IBKR disconnected\n"));
}

// The broker loop outlives the loop of whoever asked for the connection.
TEST_F(ConnectionTest, AConnectFromAShortLivedLoopStaysServed) {
    auto worker = EventLoop::start_thread("worker-test");
    asio::co_spawn(worker->executor(), provider->connect(), asio::use_future).get();
    worker->close();

    run(provider->subscribe("AAPL"));
    const auto ticker = on_broker([this] { return Access::tickers(*provider, "AAPL").back(); });
    on_broker([&] {
        ticker->bid = 10;
        client().emit_pending_tickers({ticker});
    });
    EXPECT_EQ(recorded_ticks().size(), 1u);
}

}  // namespace
}  // namespace tickwell::testing
