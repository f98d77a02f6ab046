#include "common/errors.hpp"
#include "common/event_loop.hpp"
#include "common/json.hpp"
#include "provider_fixture.hpp"
#include "providers/ibkr_provider.hpp"
#include "support/eventually.hpp"
#include "support/fake_tws_server.hpp"
#include "support/log_capture.hpp"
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
#include <string>
#include <vector>

namespace tickwell::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The provider with its own socket client against a scripted workstation on a loopback port,
// which never answers a positions request. A positions request waits 0.3 s for it.
class ProviderEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.answer_contract_details([](const tws::Contract& requested) {
            tws::Contract found = requested;
            found.conId = 265598;
            found.primaryExchange = "NASDAQ";
            return std::vector<tws::Contract>{found};
        });
        // Each market-data request is answered with a bid, one cent higher each time.
        server.on_message(1, [this](const Fields& request, FakeTwsServer& peer) {
            const int cents = 18750 + bids_sent++;
            peer.send({"1", "6", request.at(2), "1",
                       fmt::format("{}.{:02}", cents / 100, cents % 100), "100", "0"});
        });
        tws::TwsSocketClientOptions client_options;
        client_options.request_timeout = 300ms;
        provider = std::make_unique<providers::IBKRProvider>(
            providers::IBKRSettings{"127.0.0.1", server.port(), 7, "CME"},
            tws::socket_client_factory(client_options));
        provider->use_broker_loop(broker);
        provider->on_tick = [this](const std::string& symbol, Json fields) {
            add("tick " + symbol + " bid=" + json::write(fields["bid"], json::Style::Compact));
        };
        provider->on_connected = [this] { add("connected"); };
        provider->on_disconnected = [this] { add("disconnected"); };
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

    // Runs an operation from the caller's loop, waiting at most ten seconds.
    void run(asio::awaitable<void> operation) {
        auto done = asio::co_spawn(caller->executor(), std::move(operation), asio::use_future);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        done.get();
    }

    void add(std::string line) {
        const std::lock_guard lock(mutex);
        events.push_back(std::move(line));
    }

    bool seen(const std::string& line) {
        return eventually(
            [&] {
                const std::lock_guard lock(mutex);
                return std::find(events.begin(), events.end(), line) != events.end();
            },
            10s);
    }

    FakeTwsServer server;
    std::shared_ptr<EventLoop> broker = EventLoop::start_thread("ib-connect");
    std::shared_ptr<EventLoop> caller = EventLoop::start_thread("caller-e2e");
    std::unique_ptr<providers::IBKRProvider> provider;
    std::atomic<int> bids_sent{0};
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
// know; nothing is sent for it.
TEST_F(ProviderEndToEndTest, ASymbolThatCannotBeSentIsNotQualified) {
    run(provider->connect());
    for (const std::string symbol : {"CAF\u00c9", "AA\x01PL"}) {
        EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe(symbol)),
                  "IBKR could not qualify contract for '" + symbol + "'");
    }
    EXPECT_TRUE(provider->subscribed_symbols().empty());
    EXPECT_EQ(server.pending_messages(), 1u);  // startApi alone
}

// The workstation never ends the positions list: the request at connect is given up and the
// connect completes; a subscribe fails with the time limit's error.
TEST_F(ProviderEndToEndTest, AnUnansweredPositionsRequestFailsInsteadOfHanging) {
    LogCapture log;
    run(provider->subscribe_position("DU111"));
    run(provider->connect());
    EXPECT_TRUE(seen("connected"));
    EXPECT_TRUE(log.wait_for(
        "Positions subscribe failed: Timed out after 0.3 s waiting for TWS/IB Gateway to send "
        "the positions"));
    EXPECT_EQ(failure<RuntimeError>(provider->subscribe_position("DU222")),
              "Timed out after 0.3 s waiting for TWS/IB Gateway to send the positions");
}

}  // namespace
}  // namespace tickwell::testing
