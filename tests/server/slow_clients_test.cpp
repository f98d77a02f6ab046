#include "stream_fixture.hpp"

#include <thread>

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
    EXPECT_EQ(provider_.call_descriptions(), (std::vector<std::string>{"subscribe IDLE", "unsubscribe IDLE"}));
    EXPECT_TRUE(eventually([&] { return server_->client_count() == 1; }, LONG_WAIT));
    sync(reader);
}

// A frame whose handling outlasts the idle limit (a long list of symbols at the broker's
// request pace) does not cost its client the connection: the client was not idle.
TEST_F(SlowClients, AFrameHandledLongerThanTheIdleLimitKeepsItsConnection) {
    auto options = test_server_options();
    options.websocket_idle_timeout = 300ms;
    start(150, options);
    provider_.set_outcome(Op::subscribe, Outcome::wait());
    auto& client = connect();
    client.send_text(R"({"subscribe": ["SLOW"]})");
    ASSERT_TRUE(eventually([&] { return provider_.waiting(Op::subscribe) == 1; }, LONG_WAIT));

    std::this_thread::sleep_for(1200ms);  // four idle limits with the frame still in hand
    provider_.release(Op::subscribe);
    sync(client);
    EXPECT_EQ(server_->client_count(), 1u);
    EXPECT_EQ(provider_.call_descriptions(), std::vector<std::string>{"subscribe SLOW"});
}

}  // namespace
}  // namespace tickwell::server::testing
