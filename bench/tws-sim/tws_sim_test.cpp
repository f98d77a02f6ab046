// tws-sim driven by our own broker client, as the application will drive it.
#include "simulator.hpp"
#include "tws/client_fixture.hpp"

#include <algorithm>
#include <cmath>

namespace tickwell::sim {
namespace {

using tws::ContractPtr;
using tws::TickerPtr;
using namespace std::chrono_literals;

// Reads the same clock as the simulator's stamps, so the two can be compared directly.
std::int64_t now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The newest update a ticker holds: the bid, ask or last with the highest sequence number,
// and the size (the send stamp) that came with it.
struct Seen {
    // Zero stands for nothing seen yet, as sequence numbers start at 1.
    double seq = 0;
    double stamp = 0;
};

Seen newest(const tws::Ticker& t) {
    Seen seen;
    // The three sides are filled in turn, so the highest price marks the latest update. After
    // update 5 the bid holds 4, the ask 5 and the last 3, and the result is 5 with the ask's size.
    for (const auto& [price, size] : {std::pair{t.bid, t.bidSize}, std::pair{t.ask, t.askSize},
                                      std::pair{t.last, t.lastSize}}) {
        // A side without a value is NaN and is skipped.
        if (!std::isnan(price) && price > seen.seq) seen = {price, size};
    }
    return seen;
}

// Fixture that runs a real Simulator and a broker client in one process. A test calls start_sim()
// first, because connect_client() asks the simulator for its port. What the client reports lands
// in the inherited events, what the simulator reports in sim_events.
class SimTest : public tws::ClientTest {
protected:
    void start_sim(double rate = 200) {
        SimOptions sim_options;
        // Port 0 takes any free port, so tests running side by side do not collide.
        sim_options.port = 0;
        // Five stocks are T0000 to T0004, which makes T0005 the first unknown one.
        sim_options.stocks = 5;
        // At the default of 200 an instrument gets an update about every 5 ms.
        sim_options.rate = rate;
        sim = std::make_unique<Simulator>(
            sim_options, [this](const std::string& line) { sim_events.add(line); });
    }

    // A new client connected to the simulator.
    void connect_client() {
        // Replaces the client of an earlier connection. The lambda below captures its own copy of
        // the handle, so it does not depend on the member.
        client = make_client();
        auto c = client;
        const unsigned short port = sim->port();
        auto done = start([c, port] { return c->connectAsync("127.0.0.1", port, 1, 5s, true); });
        finish(done);
    }

    // The results are in the order of the requests, and tests index them that way. The contracts
    // are moved out of the by-value argument.
    std::vector<ContractPtr> qualify(std::vector<tws::Contract> contracts) {
        std::vector<ContractPtr> objects;
        for (auto& c : contracts) objects.push_back(contract(std::move(c)));
        auto c = client;
        auto done = start([c, objects] { return c->qualifyContractsAsync(objects); });
        return finish(done);
    }

    // Reads the ticker through on_loop and hands back a copy, so the test thread does not touch an
    // object the client is updating.
    Seen newest_of(const TickerPtr& ticker) {
        return on_loop([ticker] { return newest(*ticker); });
    }

    // Declared before sim and therefore destroyed after it: the event sink writes here until the
    // simulator has stopped its threads.
    tws::EventLog sim_events;
    std::unique_ptr<Simulator> sim;
};

TEST_F(SimTest, QualifiesTheGeneratedInstrumentsOnly) {
    start_sim();
    connect_client();
    const auto found =
        qualify({tws::Stock("T0001", "SMART", "USD"),
                 tws::Option("T0000", "20991218", 100.0, "C", "SMART", "", "USD"),
                 tws::Future("ES", "209912", "CME"), tws::Crypto("BTC", "PAXOS", "USD"),
                 tws::Stock("T0005", "SMART", "USD"), tws::Option("T0000", "20991218", 90.0, "C")});
    // A stock's id is 100000 plus its index, so T0001 gives 100001. The last two are unknown:
    // T0005 lies past the five stocks, and the option's strike of 90 is not the 100 on offer.
    const std::vector<int> expected = {100001, 200001, 300001, 400001, 0, 0};
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        // An entry that was not qualified is null and counts as 0.
        EXPECT_EQ(found[i] ? found[i]->conId : 0, expected[i]);
    }
    EXPECT_EQ(found[0]->exchange, "SMART");
    // The request left this empty, so the value can only come from the simulator's answer.
    EXPECT_EQ(found[0]->primaryExchange, "NASDAQ");
    // Asked for by the month 209912 and answered with the full day.
    EXPECT_EQ(found[2]->lastTradeDateOrContractMonth, "20991218");
    EXPECT_EQ(found[2]->multiplier, "50");
}

TEST_F(SimTest, StreamsStampedUpdatesAndTheFinalOnesArrive) {
    start_sim();
    connect_client();
    // Taken before any subscription, which makes it a lower bound for the stamps.
    const std::int64_t before = now_micros();
    const auto contracts =
        qualify({tws::Stock("T0001", "SMART", "USD"), tws::Crypto("BTC", "PAXOS", "USD")});
    std::vector<TickerPtr> tickers;
    for (const auto& c : contracts) tickers.push_back(market_data(c));
    // The line ends with the request id of the stream; the cancellation below has to report the
    // same one.
    ASSERT_TRUE(sim_events.wait_for("subscribed BTC:crypto 4"));

    // The opening ticks, then bid, ask and last in turn, each carrying its sequence number as
    // the price and its send time as the size.
    ASSERT_TRUE(testing::eventually([&] { return newest_of(tickers[0]).seq >= 6; }, 10000ms));
    const auto opening = on_loop([t = tickers[0]] { return std::pair{t->close, t->minTick}; });
    // The close agrees with the universe's price for stock 1: 20.0 + 1 % 480 = 21.0.
    EXPECT_EQ(opening, (std::pair{21.0, 0.01}));
    const Seen first = newest_of(tickers[0]);
    EXPECT_GE(first.stamp, static_cast<double>(before));
    EXPECT_LE(first.stamp, static_cast<double>(now_micros()));
    ASSERT_TRUE(
        testing::eventually([&] { return newest_of(tickers[0]).seq > first.seq; }, 10000ms));
    // Equal stamps are allowed, because updates produced in one round share a stamp.
    EXPECT_GE(newest_of(tickers[0]).stamp, first.stamp);

    // Once the streams are paused, what the simulator sent last is what the client holds.
    sim->pause();
    // Read after pause() has returned, so these numbers no longer move. Bytes already produced may
    // still be on their way, hence the wait in the loop.
    const auto finals = sim->final_values();
    ASSERT_EQ(finals.size(), 2u);
    for (std::size_t i = 0; i < finals.size(); ++i) {
        SCOPED_TRACE(finals[i].label);
        // Matches by label, so the loop does not depend on the order of the final values.
        const auto& ticker = tickers[finals[i].label == "T0001" ? 0 : 1];
        ASSERT_TRUE(testing::eventually(
            [&] { return newest_of(ticker).seq == static_cast<double>(finals[i].seq); }, 10000ms));
        // Exact comparison works because a double holds whole numbers up to 2^53, about 9.0e15,
        // and today's microsecond stamps are near 1.8e15.
        EXPECT_EQ(newest_of(ticker).stamp, static_cast<double>(finals[i].stamp_micros));
    }

    // A cancelled stream ends; the other one goes on after the pause.
    on_loop([this, c = contracts[1]] { client->cancelMktData(c); });
    // Waiting for this line before resuming ensures that the simulator has removed the stream, so
    // the count of 1 below cannot be read too early.
    ASSERT_TRUE(sim_events.wait_for("cancelled BTC:crypto 4"));
    sim->resume();
    // The sequence continues across the pause, so one more update is enough to exceed the paused
    // value.
    ASSERT_TRUE(testing::eventually(
        [&] { return newest_of(tickers[0]).seq > static_cast<double>(finals[0].seq); }, 10000ms));
    EXPECT_EQ(sim->stats().subscriptions, 1u);
}

TEST_F(SimTest, AccountsPositionsAndPnl) {
    start_sim();
    connect_client();
    auto c = client;
    auto summary_done = start([c] { return c->accountSummaryAsync(); });
    const auto summary = finish(summary_done);
    const tws::AccountValue net1{"DU1000001", "NetLiquidation", "100000.00", "USD", ""};
    const tws::AccountValue net2{"DU1000002", "NetLiquidation", "200000.00", "USD", ""};
    const tws::AccountValue type1{"DU1000001", "AccountType", "INDIVIDUAL", "", ""};
    for (const auto& row : {net1, net2, type1}) {
        // Looks for the rows among the others, so further summary tags do not break the test.
        EXPECT_NE(std::find(summary.begin(), summary.end(), row), summary.end()) << row.tag;
    }

    auto updates_done = start([c] { return c->reqAccountUpdatesMultiAsync("DU1000002"); });
    const auto updates = finish(updates_done);
    const tws::AccountValue cash{"DU1000002", "CashBalance", "80000.00", "BASE", ""};
    EXPECT_NE(std::find(updates.begin(), updates.end(), cash), updates.end());
    // An account the simulator does not manage has to end in an error, not in an empty list.
    auto unknown_done = start([c] { return c->reqAccountUpdatesMultiAsync("U999"); });
    EXPECT_THROW(finish(unknown_done), std::exception);

    auto positions_done = start([c] { return c->reqPositionsAsync(); });
    const auto positions = finish(positions_done);
    std::vector<std::string> seen;
    for (const auto& p : positions) {
        seen.push_back(fmt::format("{} {} {} {}", p.account, p.contract.symbol, p.contract.secType,
                                   p.position));
    }
    // Compares the whole list, including its order: the first account's positions and then the
    // second's.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"DU1000001 T0000 STK 100", "DU1000001 ES FUT 2",
                                        "DU1000002 BTC CRYPTO 0.5", "DU1000002 T0000 OPT 5"}));

    const auto pnl = on_loop([c] { return c->reqPnL("DU1000002"); });
    // The value is NaN until the first P&L message arrives.
    ASSERT_TRUE(
        testing::eventually([&] { return on_loop([pnl] { return !std::isnan(pnl->dailyPnL); }); }));
    const auto values = on_loop([pnl] { return *pnl; });
    // The simulator passes its elapsed seconds into the P&L, so the daily figure gets a tolerance;
    // the unrealized one is compared exactly.
    EXPECT_NEAR(values.dailyPnL, 300.5, 10.0);
    EXPECT_EQ(values.unrealizedPnL, 2469.0);
}

TEST_F(SimTest, DropsRefusesAndAcceptsConnectionsOnCommand) {
    start_sim();
    connect_client();
    sim->drop();
    ASSERT_TRUE(events.wait_for("disconnected"));
    connect_client();  // accepted again at once

    sim->refuse();
    // The log spans both clients: the first entry came from drop(), the second from refuse().
    ASSERT_TRUE(testing::eventually([&] { return events.count("disconnected") == 2; }, 10000ms));
    client = make_client();
    auto c = client;
    const unsigned short port = sim->port();
    // Written out instead of calling connect_client(), because here the attempt is expected to
    // throw.
    auto refused = start([c, port] { return c->connectAsync("127.0.0.1", port, 1, 5s, true); });
    EXPECT_THROW(finish(refused), std::exception);

    sim->accept();
    connect_client();
    // Streams belong to their connection: a new one starts with none and gets what it asks for.
    EXPECT_EQ(sim->stats().subscriptions, 0u);
    const auto ticker = market_data(qualify({tws::Stock("T0002", "SMART", "USD")})[0]);
    ASSERT_TRUE(testing::eventually([&] { return newest_of(ticker).seq > 0; }, 10000ms));
    // Three connections count: the first, the one after drop() and the one after accept(). The
    // refused attempt does not.
    EXPECT_EQ(sim->stats().connections, 3);
}

// A muted symbol's qualification is never answered, the others' are; unmuted, it is again.
TEST_F(SimTest, LeavesTheQualificationOfAMutedSymbolUnanswered) {
    // Set before the client is made, and short so that the unanswered request fails soon.
    options.silence_limit = 300ms;
    start_sim();
    connect_client();
    sim->mute("T0001");
    auto c = client;
    auto muted = contract(tws::Stock("T0001", "SMART", "USD"));
    // Left pending while T0002 is qualified, which shows that a muted request does not hold up the
    // others.
    auto waiting = start([c, muted] { return c->qualifyContractsAsync({muted}); });
    EXPECT_EQ(qualify({tws::Stock("T0002", "SMART", "USD")}).at(0)->conId, 100002);
    EXPECT_THROW(finish(waiting), RuntimeError);

    sim->unmute("T0001");
    // This is a new request; unmuting does not revive the one that has failed.
    EXPECT_EQ(qualify({tws::Stock("T0001", "SMART", "USD")}).at(0)->conId, 100001);
}

}  // namespace
}  // namespace tickwell::sim
