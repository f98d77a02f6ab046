#include "common/event_loop.hpp"
#include "common/json.hpp"
#include "providers/ibkr_provider.hpp"
#include "support/eventually.hpp"
#include "support/fake_tws_server.hpp"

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

// The provider with its own socket client against a scripted workstation on a loopback port:
// a stock's ticks reach on_tick, a dropped connection turns into null values and
// on_disconnected, and a reconnect brings the ticks back.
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
            peer.send({"1", "6", request.at(2), "1", fmt::format("{}.{:02}", cents / 100, cents % 100),
                       "100", "0"});
        });
        provider = std::make_unique<providers::IBKRProvider>(
            providers::IBKRSettings{"127.0.0.1", server.port(), 7, "CME"});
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
        return eventually([&] {
            const std::lock_guard lock(mutex);
            return std::find(events.begin(), events.end(), line) != events.end();
        }, 10s);
    }

    FakeTwsServer server;
    std::shared_ptr<EventLoop> broker = EventLoop::start_thread("ib-connect");
    std::shared_ptr<EventLoop> caller = EventLoop::start_thread("caller-e2e");
    std::unique_ptr<providers::IBKRProvider> provider;
    std::atomic<int> bids_sent{0};
    std::mutex mutex;
    std::vector<std::string> events;
};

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

}  // namespace
}  // namespace tickwell::testing
