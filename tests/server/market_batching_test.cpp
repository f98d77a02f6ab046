#include "stream_fixture.hpp"

#include "common/event_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace tickwell::server::testing {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

using MarketBatching = StreamFixture;

Json fields(const char* text) { return Json::parse(text); }

TEST_F(MarketBatching, UpdatesMergePerSymbolInFirstArrivalOrder) {
    // A long interval keeps every update of this test inside the first batch.
    start(/*batch_interval_ms=*/2000);
    auto& subscriber = connect();
    auto& bystander = connect();  // subscribed to nothing, still receives every batch
    subscriber.send_text(R"({"subscribe": ["MSFT"]})");
    sync(subscriber);

    provider_.fire_tick("MSFT", fields(R"({"bid": 1.0, "ask": 2.0})"));
    provider_.fire_tick("aapl", fields(R"({"last": 5, "volume": 10})"));
    provider_.fire_tick("MSFT", fields(R"({"bid": 3.0, "last": ""})"));
    provider_.fire_tick("MSFT:STK", fields(R"({"bid": 3.5})"));
    provider_.fire_tick("aapl", fields(R"({"last": null})"));
    provider_.fire_tick("EMPTY", Json::object());
    EXPECT_TRUE(eventually([&] { return server_->pending_market_symbol_count() == 4; }, LONG_WAIT));

    const std::string batch =
        R"({"MSFT": {"bid": 3.0, "ask": 2.0, "last": ""}, "aapl": {"last": null, "volume": 10}, )"
        R"("MSFT:STK": {"bid": 3.5}, "EMPTY": {}})";
    EXPECT_EQ(receive(subscriber), batch);
    EXPECT_EQ(receive(bystander), batch);
    EXPECT_EQ(server_->pending_market_symbol_count(), 0u);
}

TEST_F(MarketBatching, BatchesNeverComeSoonerThanTheInterval) {
    const auto interval = std::chrono::milliseconds(300);
    start(static_cast<int>(interval.count()));
    auto& client = connect();

    const auto first_update = Clock::now();
    provider_.fire_tick("A", fields(R"({"bid": 1})"));
    EXPECT_EQ(receive(client), R"({"A": {"bid": 1}})");
    EXPECT_GE(Clock::now() - first_update, interval);
    // The next update comes while the worker may still be sending: its batch waits for a
    // whole interval after that send.
    provider_.fire_tick("A", fields(R"({"bid": 2})"));
    EXPECT_EQ(receive(client), R"({"A": {"bid": 2}})");
    EXPECT_GE(Clock::now() - first_update, 2 * interval);
    sync(client);  // the worker has seen that nothing is pending, and ended

    // After a quiet time, a new worker waits a whole interval again.
    const auto quiet_update = Clock::now();
    provider_.fire_tick("B", fields(R"({"ask": 1})"));
    EXPECT_EQ(receive(client), R"({"B": {"ask": 1}})");
    EXPECT_GE(Clock::now() - quiet_update, interval);
}

TEST_F(MarketBatching, WithoutAnIntervalBatchesFollowEachOtherAtOnce) {
    start(/*batch_interval_ms=*/0);
    auto& client = connect();
    for (int i = 0; i < 50; ++i)
        provider_.fire_tick("A", Json::parse(R"({"bid": )" + std::to_string(i) + "}"));
    // Every value arrives in order; merges may fold neighbours together.
    int last = -1;
    while (last < 49) {
        const Json batch = Json::parse(receive(client));
        ASSERT_TRUE(batch.contains("A"));
        const int bid = batch["A"]["bid"].get<int>();
        EXPECT_GT(bid, last);
        last = bid;
    }
}

TEST_F(MarketBatching, UpdatesWithoutARunningLoopAreDropped) {
    start(/*batch_interval_ms=*/2000);
    provider_.fire_tick("BEFORE", fields(R"({"bid": 1})"));  // no client has connected yet
    EXPECT_EQ(server_->pending_market_symbol_count(), 0u);

    // Updates still merge while the loop runs without clients, and survive a stop.
    disconnect(connect());
    provider_.fire_tick("PENDING", fields(R"({"bid": 2})"));
    EXPECT_TRUE(eventually([&] { return server_->pending_market_symbol_count() == 1; }, LONG_WAIT));
    stop_serving();
    provider_.fire_tick("STOPPED", fields(R"({"bid": 3})"));  // the recorded loop no longer runs

    serve();
    provider_.fire_tick("STOPPED",
                        fields(R"({"bid": 4})"));  // nobody has connected to the new loop
    auto& client = connect();
    provider_.fire_tick("AFTER", fields(R"({"bid": 5})"));
    // The old worker never finished; the first update on the new loop starts a new one.
    EXPECT_EQ(receive(client), R"({"PENDING": {"bid": 2}, "AFTER": {"bid": 5}})");
}

TEST_F(MarketBatching, CloseStopsTheWorkerAndKeepsWhatIsPending) {
    start(/*batch_interval_ms=*/2000);
    auto& client = connect();
    provider_.fire_tick("A", fields(R"({"bid": 1})"));
    EXPECT_TRUE(eventually([&] { return server_->pending_market_symbol_count() == 1; }, LONG_WAIT));

    auto closed =
        asio::co_spawn(serving_->server().loop()->executor(), server_->close(), asio::use_future);
    ASSERT_EQ(closed.wait_for(LONG_WAIT), std::future_status::ready);
    closed.get();
    EXPECT_EQ(server_->pending_market_symbol_count(), 1u);

    // Nothing was sent; the next update starts a new worker, whose batch carries both.
    sync(client);
    provider_.fire_tick("B", fields(R"({"bid": 2})"));
    EXPECT_EQ(receive(client), R"({"A": {"bid": 1}, "B": {"bid": 2}})");
}

}  // namespace
}  // namespace tickwell::server::testing
