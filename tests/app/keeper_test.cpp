#include "app/keeper.hpp"

#include "common/event_loop.hpp"
#include "support/eventually.hpp"
#include "support/fake_provider.hpp"
#include "support/log_capture.hpp"
#include "support/stop_loop.hpp"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace tickwell::app {
namespace {

using testing::FakeProvider;
using Op = FakeProvider::Op;

TEST(Keeper, RetriesAfterFailuresAndReconnectsAfterALoss) {
    FakeProvider provider;
    provider.set_outcome(Op::connect, FakeProvider::Outcome::error("Connection refused"));
    testing::LogCapture log;
    auto loop = EventLoop::start_thread("ib-connect");
    _start_ib_loop(provider, loop, KeeperOptions{std::chrono::milliseconds(20), std::chrono::milliseconds(20)});

    const std::string attempt = "INFO      __main__  Connecting to IBKR at 127.0.0.1:7496 (id=1) \u2026\n";
    const std::string failure =
        "WARNING   __main__  IBKR connection failed: Connection refused \u2014 retry in 5s\n";
    ASSERT_TRUE(testing::eventually([&] { return provider.calls().size() >= 2; }));
    const std::string text = log.text();
    const auto first_attempt = text.find(attempt);
    const auto first_failure = text.find(failure);
    ASSERT_NE(first_attempt, std::string::npos) << text;
    ASSERT_NE(first_failure, std::string::npos) << text;
    EXPECT_LT(first_attempt, first_failure);

    provider.set_outcome(Op::connect, FakeProvider::Outcome::succeed());
    ASSERT_TRUE(testing::eventually([&] { return provider.is_connected(); }));
    const std::size_t calls_when_connected = provider.calls().size();

    provider.set_connected(false);  // the connection is lost
    ASSERT_TRUE(testing::eventually([&] { return provider.calls().size() > calls_when_connected; }));
    ASSERT_TRUE(testing::eventually([&] { return provider.is_connected(); }));
    testing::stop_loop(loop);
}

TEST(Keeper, EmptyErrorTextStillGivesTheWarning) {
    FakeProvider provider;
    provider.set_outcome(Op::connect, FakeProvider::Outcome::error(""));
    testing::LogCapture log;
    auto loop = EventLoop::start_thread("ib-connect");
    _start_ib_loop(provider, loop, KeeperOptions{std::chrono::milliseconds(20), std::chrono::seconds(60)});
    EXPECT_TRUE(log.wait_for("IBKR connection failed:  \u2014 retry in 5s\n"));
    testing::stop_loop(loop);
}

// Quit stops the keeper before its disconnect: the connection it then sees gone is not
// made again, and the keeper ends.
TEST(Keeper, AfterStopItMakesNoFurtherAttempt) {
    FakeProvider provider;
    provider.set_connected(true);
    auto loop = EventLoop::start_thread("ib-connect");
    KeeperStop stop;
    std::atomic<bool> ended{false};
    boost::asio::co_spawn(loop->executor(),
                          _keep_connected(provider, KeeperOptions{std::chrono::milliseconds(20),
                                                                  std::chrono::milliseconds(20)},
                                          stop),
                          [&](std::exception_ptr) { ended = true; });
    stop.stop();
    provider.set_connected(false);  // as Quit's disconnect leaves it
    EXPECT_TRUE(testing::eventually([&] { return ended.load(); }));
    EXPECT_EQ(provider.calls().size(), 0u);
    testing::stop_loop(loop);
}

}  // namespace
}  // namespace tickwell::app
