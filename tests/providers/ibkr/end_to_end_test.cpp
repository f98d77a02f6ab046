#include "common/errors.hpp"
#include "common/event_loop.hpp"
#include "common/json.hpp"
#include "provider_fixture.hpp"
#include "providers/ibkr_provider.hpp"
#include "support/eventually.hpp"
#include "support/fake_tws_server.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/settled_outcome.hpp"
#include "tws/tws_socket_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace tickwell::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The provider with its own socket client against a scripted workstation on a loopback port,
// which never answers a positions request nor the qualification of MSFT, IBM, ORCL and INTC.
// A request waits `silence_limit` for its answer.
class ProviderEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.answer_contract_details(
            [](const tws::Contract& requested) -> std::optional<std::vector<tws::Contract>> {
                for (const char* unanswered : {"MSFT", "IBM", "ORCL", "INTC"}) {
                    if (requested.symbol == unanswered) return std::nullopt;
                }
                tws::Contract found = requested;
                found.conId = 265598;
                found.primaryExchange = "NASDAQ";
                return std::vector<tws::Contract>{found};
            });
        // Each market-data request is answered with a bid, one cent higher each time.
        server.on_message(1, [this](const Fields& request, FakeTwsServer& peer) {
            last_market_data_request = std::stoi(request.at(2));
            const int cents = 18750 + bids_sent++;
            peer.send({"1", "6", request.at(2), "1",
                       fmt::format("{}.{:02}", cents / 100, cents % 100), "100", "0"});
        });
        tws::TwsSocketClientOptions client_options;
        client_options.silence_limit = silence_limit;
        provider = std::make_unique<providers::IBKRProvider>(
            providers::IBKRSettings{"127.0.0.1", server.port(), 7, "CME"},
            tws::socket_client_factory(client_options), clock);
        provider->use_broker_loop(broker);
        provider->on_tick = [this](const std::string& symbol, Json fields) {
            add("tick " + symbol + " bid=" + json::write(fields["bid"], json::Style::Compact));
        };
        provider->on_connected = [this] { add("connected"); };
        provider->on_disconnected = [this] { add("disconnected"); };
        provider->on_subscription_refused = [this](providers::RefusedKind, const std::string& name,
                                                   const std::exception_ptr& failure) {
            add("refused " + name + ": " + exception_text(failure));
        };
    }

    void TearDown() override {
        auto released = std::make_shared<std::promise<void>>();
        broker->post([this, released] {
            provider.reset();
            released->set_value();
        });
        released->get_future().wait_for(10s);
        broker->close();
        caller->close();
    }

    // The error text of an operation that must fail with E.
    template <class E>
    std::string failure(asio::awaitable<void> operation) {
        return failure_text<E>([&] { run(std::move(operation)); });
    }

    // Starts an operation on the caller's loop.
    std::future<void> start(asio::awaitable<void> operation) {
        return asio::co_spawn(caller->executor(), std::move(operation), asio::use_future);
    }

    // Runs an operation from the caller's loop, waiting at most ten seconds; its error is
    // taken once the loops have let go of it.
    void run(asio::awaitable<void> operation) {
        auto done = start(std::move(operation));
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        settled_outcome(done, {caller, broker});
    }

    void add(std::string line) {
        const std::lock_guard lock(mutex);
        events.push_back(std::move(line));
    }

    // Whether the workstation has received, since the last call, a message with each of these
    // ids.
    bool received(std::set<std::string> ids) {
        return eventually(
            [&] {
                while (server.pending_messages() > 0) ids.erase(server.next_message().at(0));
                return ids.empty();
            },
            10s);
    }

    bool seen(const std::string& line) {
        return eventually(
            [&] {
                const std::lock_guard lock(mutex);
                return std::find(events.begin(), events.end(), line) != events.end();
            },
            10s);
    }

    std::chrono::milliseconds silence_limit = 300ms;
    // Stands still: a failure's cool-down lasts as long as a test needs it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    FakeTwsServer server;
    std::shared_ptr<EventLoop> broker = EventLoop::start_thread("ib-connect");
    std::shared_ptr<EventLoop> caller = EventLoop::start_thread("caller-e2e");
    std::unique_ptr<providers::IBKRProvider> provider;
    std::atomic<int> bids_sent{0};
    std::atomic<int> last_market_data_request{0};
    std::mutex mutex;
    std::vector<std::string> events;
};

// A stock's ticks reach on_tick, a dropped connection turns into null values and
// on_disconnected, and a reconnect brings the ticks back.
TEST_F(ProviderEndToEndTest, TicksFlowAcrossALossAndAReconnect) {
    run(provider->connect());
    EXPECT_TRUE(provider->is_connected());
    run(provider->subscribe("aapl"));
    EXPECT_TRUE(seen("tick aapl bid=187.5"));

    server.drop_client();
    EXPECT_TRUE(seen("tick aapl bid=null"));
    EXPECT_TRUE(seen("disconnected"));
    EXPECT_FALSE(provider->is_connected());

    run(provider->connect());
    EXPECT_TRUE(seen("tick aapl bid=187.51"));
    EXPECT_EQ(server.connection_count(), 2);
    const std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(events.begin(), events.end(), "connected"), 2);
}

// A symbol holding a byte that must not go on the wire is a contract the workstation cannot
// know; nothing is sent for it, and nothing is registered for a later connect either.
TEST_F(ProviderEndToEndTest, ASymbolThatCannotBeSentIsNotQualified) {
    const std::vector<std::string> symbols = {"CAF\u00c9", "AA\x01PL"};
    for (const bool connected : {false, true}) {
        if (connected) run(provider->connect());
        for (const std::string& symbol : symbols) {
            EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe(symbol)),
                      "IBKR could not qualify contract for '" + symbol + "'");
        }
        EXPECT_TRUE(provider->subscribed_symbols().empty());
        EXPECT_EQ(providers::IBKRProviderTestAccess::display_forms(*provider), 0u);
    }
    EXPECT_EQ(server.pending_messages(), 1u);  // startApi alone
}

// The workstation never ends the positions list: the request at connect is given up, its
// holders are told, and the connect completes; a subscribe fails with the same error.
TEST_F(ProviderEndToEndTest, AnUnansweredPositionsRequestFailsInsteadOfHanging) {
    LogCapture log;
    const std::string timed_out =
        "TWS/IB Gateway did not answer the positions request within 0.3 s";
    run(provider->subscribe_position("DU111"));
    run(provider->connect());
    EXPECT_TRUE(seen("connected"));
    EXPECT_TRUE(log.wait_for("Positions subscribe failed: " + timed_out));
    EXPECT_TRUE(seen("refused DU111: " + timed_out));
    EXPECT_EQ(failure<RuntimeError>(provider->subscribe_position("DU222")), timed_out);
}

// A workstation that stops in the middle of a message is given up one time limit after the
// message began, like any other loss, and the next connect is served again. A message that
// arrives in pieces within the limit is read as usual.
TEST_F(ProviderEndToEndTest, AMessageLeftUnfinishedEndsTheConnection) {
    LogCapture log;
    run(provider->connect());
    run(provider->subscribe("aapl"));
    ASSERT_TRUE(seen("tick aapl bid=187.5"));
    const std::string tick = FakeTwsServer::encode(
        {"1", "6", std::to_string(last_market_data_request), "1", "190.25", "100", "0"});
    server.send_raw(tick.substr(0, 13));
    EXPECT_FALSE(eventually([&] { return !provider->is_connected(); }, silence_limit / 2));
    server.send_raw(tick.substr(13));
    EXPECT_TRUE(seen("tick aapl bid=190.25"));

    // 13 bytes of a message of 100.
    const auto stopped = std::chrono::steady_clock::now();
    server.send_raw(std::string("\0\0\0\x64", 4) + std::string(9, 'x'));
    EXPECT_TRUE(seen("disconnected"));
    const auto given_up_after = std::chrono::steady_clock::now() - stopped;
    EXPECT_GE(given_up_after, silence_limit);
    EXPECT_LT(given_up_after, 3 * silence_limit);
    EXPECT_TRUE(seen("tick aapl bid=null"));
    EXPECT_FALSE(provider->is_connected());
    EXPECT_TRUE(log.wait_for(
        "Connection to TWS/IB Gateway lost: TWS/IB Gateway left a message unfinished for 0.3 s"));

    run(provider->connect());
    EXPECT_TRUE(seen("tick aapl bid=187.51"));
    EXPECT_EQ(server.connection_count(), 2);
}

// A time limit of a second: long enough, on any machine, for what must happen within it.
class OneSecondLimitTest : public ProviderEndToEndTest {
protected:
    OneSecondLimitTest() { silence_limit = 1s; }
};

// Four of five registered instruments get no answer at the next connect. Their requests run
// out of time together: the connect completes about one time limit after it began, and the
// fifth streams before then; the holders of each of the four are told before the connect
// completes. The provider reports itself connected from the moment it tells its user so.
TEST_F(OneSecondLimitTest, UnansweredRequestsAtConnectCostOneTimeLimitTogether) {
    LogCapture log;
    const std::vector<std::string> unanswered = {"MSFT", "IBM", "ORCL", "INTC"};
    for (const char* symbol : {"MSFT", "IBM", "AAPL", "ORCL", "INTC"}) {
        run(provider->subscribe(symbol));
    }
    provider->on_tick = [this](const std::string& symbol, const Json&) {
        add("tick " + symbol + (provider->is_connected() ? " connected" : " connecting"));
    };
    provider->on_connected = [this] {
        add(provider->is_connected() ? "connected" : "connected, not reported");
    };
    const auto began = std::chrono::steady_clock::now();
    run(provider->connect());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, silence_limit);
    EXPECT_LT(took, 2 * silence_limit);  // one after the other, they took four
    std::vector<std::string> expected{"tick AAPL connecting"};
    for (const auto& symbol : unanswered) {
        const std::string timed_out = fmt::format(
            "TWS/IB Gateway did not answer the contract details request for {} within 1 s", symbol);
        EXPECT_TRUE(log.wait_for("Re-subscribe failed for " + symbol + ": " + timed_out));
        expected.push_back("refused " + symbol + ": " + timed_out);
    }
    expected.push_back("connected");
    const std::lock_guard lock(mutex);
    EXPECT_EQ(events, expected);
}

enum class Unanswered { AtSubscribe, Joined, AtConnect };

struct UnansweredCase {
    const char* name;
    Unanswered where;
};

void PrintTo(const UnansweredCase& unanswered, std::ostream* out) { *out << unanswered.name; }

class UnansweredQualificationTest : public OneSecondLimitTest,
                                    public ::testing::WithParamInterface<UnansweredCase> {
protected:
    // The error text of a started operation that must fail with E.
    template <class E>
    std::string failure_of(std::future<void>& operation) {
        if (operation.wait_for(10s) != std::future_status::ready) return "still waiting";
        return failure_text<E>([&] { settled_outcome(operation, {caller, broker}); });
    }
};

// The workstation never answers the qualification of MSFT. The start fails after the time
// limit through the subscribe's own failure path, cool-down included, and a subscribe that
// joined it shares the failure; at connect, the other registrations are requested and
// on_connected comes. Meanwhile AAPL is served.
TEST_P(UnansweredQualificationTest, FailsAfterItsTimeLimitAndHoldsUpNothingElse) {
    const std::string timed_out =
        "TWS/IB Gateway did not answer the contract details request for MSFT within 1 s";
    const Unanswered where = GetParam().where;
    if (where == Unanswered::AtConnect) {
        LogCapture log;
        server.on_message(61, [](const Fields&, FakeTwsServer& peer) { peer.send({"62", "1"}); });
        for (const char* symbol : {"MSFT", "AAPL"}) run(provider->subscribe(symbol));
        run(provider->subscribe_account("DU111"));
        run(provider->subscribe_pnl("DU111"));
        run(provider->subscribe_position("DU111"));
        run(provider->connect());
        EXPECT_TRUE(seen("connected"));
        EXPECT_TRUE(log.wait_for("Re-subscribe failed for MSFT: " + timed_out));
        EXPECT_TRUE(seen("refused MSFT: " + timed_out));
        // Market data, account updates, P&L and positions.
        EXPECT_TRUE(received({"1", "76", "92", "61"}));
        EXPECT_EQ(provider->subscribed_symbols(), (std::vector<std::string>{"MSFT", "AAPL"}));
    } else {
        run(provider->connect());
        auto first = start(provider->subscribe("MSFT"));
        std::future<void> joined;
        if (where == Unanswered::Joined) {
            ASSERT_TRUE(eventually(
                [&] { return provider->get_diagnostics()["pending_symbol_subscriptions"] == 1; }));
            joined = start(provider->subscribe("msft:stock"));
        }
        run(provider->subscribe("AAPL"));
        EXPECT_EQ(failure_of<RuntimeError>(first), timed_out);
        if (joined.valid()) {
            EXPECT_EQ(failure_of<RuntimeError>(joined), timed_out);
        }
        EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe("MSFT")), timed_out);
        EXPECT_EQ(provider->get_diagnostics()["failed_symbol_subscriptions"], 1);
    }
    EXPECT_TRUE(seen("tick AAPL bid=187.5"));
    EXPECT_TRUE(provider->is_connected());
}

INSTANTIATE_TEST_SUITE_P(Where, UnansweredQualificationTest,
                         ::testing::Values(UnansweredCase{"AtSubscribe", Unanswered::AtSubscribe},
                                           UnansweredCase{"Joined", Unanswered::Joined},
                                           UnansweredCase{"AtConnect", Unanswered::AtConnect}),
                         [](const ::testing::TestParamInfo<UnansweredCase>& unanswered) {
                             return std::string(unanswered.param.name);
                         });

}  // namespace
}  // namespace tickwell::testing
