#include "server/limits.hpp"
#include "stream_fixture.hpp"

namespace tickwell::server::testing {
namespace {

using FullBudget = StreamFixture;

// Connections whose large messages wait for the provider fill the budget exactly. A newcomer
// still gets its greeting and the answer to its subscribe: the connection that holds the most
// is closed to make room, never the one that holds little.
TEST_F(FullBudget, ClosesTheLargestHolderNotTheNewcomer) {
    constexpr std::size_t FILLERS = 4;
    constexpr std::size_t FRAME_BYTES = 32 * 1024;
    auto options = test_server_options();
    options.client_memory_budget = FILLERS * limits::HANDLING_WEIGHT * FRAME_BYTES;
    start(150, options);
    provider_.set_snapshot("AAPL", Json::parse(R"({"bid": 1.0})"));

    // The fillers' handlers go on at the end, however the test ends.
    struct Release {
        FakeProvider& provider;
        ~Release() { provider.release(Op::subscribe); }
    } release{provider_};
    std::vector<WsTestClient*> fillers;
    for (std::size_t i = 0; i < FILLERS; ++i) {
        const std::string symbol = "F" + std::to_string(i);
        provider_.set_outcome(Op::subscribe, Outcome::wait(), symbol);
        std::string frame = R"({"subscribe": [")" + symbol + R"("], "pad": ")";
        frame += std::string(FRAME_BYTES - frame.size() - 2, 'x') + "\"}";
        fillers.push_back(&connect());
        fillers.back()->send_text(frame);
    }
    ASSERT_TRUE(eventually([&] { return provider_.waiting(Op::subscribe) == FILLERS; }, LONG_WAIT));

    // Its greeting makes room: a filler goes as it arrives, so the client count stays.
    WsTestClient::Options options_with_wait;
    options_with_wait.timeout = LONG_WAIT;
    WsTestClient newcomer(serving_->port(), options_with_wait);
    EXPECT_EQ(receive(newcomer), R"({"_status": "disconnected"})");
    newcomer.send_text(R"({"subscribe": ["AAPL"]})");
    std::size_t closed = 0;
    const auto count_closed = [&] {
        for (WsTestClient*& filler : fillers) {
            if (filler != nullptr && filler->wait_closed(std::chrono::milliseconds(10))) {
                EXPECT_EQ(filler->close_code(), 1009u);
                filler = nullptr;
                ++closed;
            }
        }
        return closed;
    };
    EXPECT_TRUE(eventually([&] { return count_closed() > 0; }, LONG_WAIT));
    // The closed filler's message counts until its handler has returned, and the newcomer's
    // subscribe waits for that room: its handler's wait at the provider ends at the
    // cancellation that the close emits.
    EXPECT_EQ(receive(newcomer), R"({"AAPL": {"bid": 1.0}})");
    count_closed();  // no other
    EXPECT_EQ(closed, 1u);
}

}  // namespace
}  // namespace tickwell::server::testing
