#include "stream_fixture.hpp"

#include <algorithm>
#include <vector>

namespace tickwell::server::testing {
namespace {

using namespace std::chrono_literals;

using SlowClients = StreamFixture;

// A client that stops reading must not hold up the others for long: its send fails after the
// send limit, it leaves the client set and its connection ends, releasing what it held.
TEST_F(SlowClients, AStalledClientIsDroppedWhileTheOthersKeepReceiving) {
    auto options = test_server_options();
    options.websocket_send_timeout = 300ms;
    start(/*batch_interval_ms=*/20, options);
    WsTestClient::Options small_buffer;
    small_buffer.receive_buffer_bytes = 4096;
    auto& stalled = connect(small_buffer);
    stalled.send_text(R"({"subscribe": ["STALL"]})");
    sync(stalled);  // from here on it reads nothing
    auto& reader = connect();

    const Json large = Json{{"bid", std::string(256 * 1024, 'x')}};
    int batches = 0;
    while (server_->client_count() == 2 && batches < 400) {
        provider_.fire_tick("A", large);
        ASSERT_EQ(receive(reader).substr(0, 6), R"({"A": )");
        ++batches;
    }
    EXPECT_EQ(server_->client_count(), 1u) << batches << " batches";
    calls_become({"subscribe STALL", "unsubscribe STALL"});
    EXPECT_TRUE(stalled.wait_closed(LONG_WAIT));

    provider_.fire_tick("B", Json{{"bid", 1}});
    EXPECT_EQ(receive(reader), R"({"B": {"bid": 1}})");
}

// Sends to different clients go on independently: five clients that stop reading together
// cost the reading client at most one send limit, not five of them in turn.
TEST_F(SlowClients, StalledClientsDoNotAddTheirSendLimitsUp) {
    constexpr auto send_limit = 1000ms;
    auto options = test_server_options();
    options.websocket_send_timeout = send_limit;
    start(/*batch_interval_ms=*/20, options);
    WsTestClient::Options small_buffer;
    small_buffer.receive_buffer_bytes = 4096;
    std::vector<WsTestClient*> stalled;
    for (int i = 0; i < 5; ++i) {
        stalled.push_back(&connect(small_buffer));
        sync(*stalled.back());  // from here on it reads nothing
    }
    auto& reader = connect();

    const Json large = Json{{"bid", std::string(256 * 1024, 'x')}};
    auto longest_gap = std::chrono::steady_clock::duration::zero();
    auto last_frame = std::chrono::steady_clock::now();
    for (int batches = 0; server_->client_count() > 1 && batches < 400; ++batches) {
        provider_.fire_tick("A", large);
        ASSERT_EQ(receive(reader).substr(0, 6), R"({"A": )");
        const auto now = std::chrono::steady_clock::now();
        longest_gap = std::max(longest_gap, now - last_frame);
        last_frame = now;
    }
    EXPECT_EQ(server_->client_count(), 1u);
    EXPECT_LT(longest_gap, 2 * send_limit)
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap).count() << " ms";
    for (WsTestClient* client : stalled) EXPECT_TRUE(client->wait_closed(LONG_WAIT));
}

// A client that never reads cannot make the server hold more than the bound of its send
// queue: it is dropped when the bound is passed, long before its send limit.
TEST_F(SlowClients, AClientWhoseQueuePassesItsBoundIsDroppedBeforeItsSendLimit) {
    auto options = test_server_options();
    options.websocket_send_timeout = 4 * LONG_WAIT;
    options.websocket_max_queued_bytes = 1 << 20;
    start(/*batch_interval_ms=*/20, options);
    WsTestClient::Options small_buffer;
    small_buffer.receive_buffer_bytes = 4096;
    auto& stalled = connect(small_buffer);
    sync(stalled);  // from here on it reads nothing
    auto& reader = connect();

    const Json large = Json{{"bid", std::string(256 * 1024, 'x')}};
    for (int batches = 0; server_->client_count() == 2 && batches < 400; ++batches) {
        provider_.fire_tick("A", large);
        ASSERT_EQ(receive(reader).substr(0, 6), R"({"A": )");
    }
    EXPECT_EQ(server_->client_count(), 1u);
    EXPECT_TRUE(stalled.wait_closed(LONG_WAIT));
}

// Frames queued for clients count against the one budget, a broadcast buffer once however
// many clients hold it. When the budget would be passed, a client with frames still queued
// is dropped, long before its send limit; clients that keep up always get the frame, even
// when they come first and the stalled client holds the budget.
TEST_F(SlowClients, QueuedFramesPassingTheBudgetDropOnlyTheStalledClient) {
    auto options = test_server_options();
    options.websocket_send_timeout = 4 * LONG_WAIT;
    options.websocket_max_queued_bytes = std::size_t{1} << 30;
    options.client_memory_budget = 2 << 20;
    start(/*batch_interval_ms=*/20, options);
    std::vector<WsTestClient*> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(&connect());
    WsTestClient::Options small_buffer;
    small_buffer.receive_buffer_bytes = 4096;
    auto& stalled = connect(small_buffer);
    sync(stalled);  // from here on it reads nothing

    const Json large = Json{{"bid", std::string(256 * 1024, 'x')}};
    for (int batches = 0; server_->client_count() == 4 && batches < 400; ++batches) {
        provider_.fire_tick("A", large);
        for (WsTestClient* reader : readers) ASSERT_EQ(receive(*reader).substr(0, 6), R"({"A": )");
    }
    EXPECT_EQ(server_->client_count(), 3u);
    EXPECT_TRUE(stalled.wait_closed(LONG_WAIT));
    provider_.fire_tick("B", Json{{"bid", 1}});
    for (WsTestClient* reader : readers) EXPECT_EQ(receive(*reader), R"({"B": {"bid": 1}})");
}

// An idle client that answers no keep-alive pings is closed, and what it held is released.
TEST_F(SlowClients, AClientThatAnswersNoPingsIsClosed) {
    auto options = test_server_options();
    options.websocket_idle_timeout = 1500ms;
    start(150, options);
    auto& reader = connect();
    auto& silent = connect();
    silent.send_text(R"({"subscribe": ["IDLE"]})");
    sync(silent);  // from here on it reads nothing, so it answers no ping

    // The reader keeps reading, and so answers the pings.
    EXPECT_TRUE(eventually(
        [&] {
            reader.receive(10ms);
            return provider_.call_descriptions().size() == 2;
        },
        LONG_WAIT));
    EXPECT_EQ(provider_.call_descriptions(),
              (std::vector<std::string>{"subscribe IDLE", "unsubscribe IDLE"}));
    EXPECT_TRUE(eventually([&] { return server_->client_count() == 1; }, LONG_WAIT));
    sync(reader);
}

// A frame whose handling outlasts the idle limit (a long list of symbols at the broker's
// request pace) does not cost its client the connection: the client answers the pings
// meanwhile.
TEST_F(SlowClients, AFrameHandledLongerThanTheIdleLimitKeepsItsConnection) {
    auto options = test_server_options();
    options.websocket_idle_timeout = 300ms;
    start(150, options);
    provider_.set_outcome(Op::subscribe, Outcome::wait());
    auto& client = connect();
    client.send_text(R"({"subscribe": ["SLOW"]})");
    ASSERT_TRUE(eventually([&] { return provider_.waiting(Op::subscribe) == 1; }, LONG_WAIT));

    // Four idle limits with the frame still in hand, the client reading all along.
    EXPECT_FALSE(client.receive(1200ms));
    provider_.release(Op::subscribe);
    sync(client);
    EXPECT_EQ(server_->client_count(), 1u);
    EXPECT_EQ(provider_.call_descriptions(), std::vector<std::string>{"subscribe SLOW"});
}

}  // namespace
}  // namespace tickwell::server::testing
