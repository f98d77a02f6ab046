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

// The keeper runs on a broker loop of its own, which is stopped before the provider goes.
class KeeperTest : public ::testing::Test {
protected:
    ~KeeperTest() override { testing::stop_loop(loop_); }

    // Starts the keeper with every connection attempt failing with `error_text`.
    void start_failing(const char* error_text, std::chrono::milliseconds retry_delay) {
        provider_.set_outcome(Op::connect, FakeProvider::Outcome::error(error_text));
        detail::_start_ib_loop(provider_, loop_,
                               KeeperOptions{std::chrono::milliseconds(20), retry_delay});
    }

    // Runs the keeper with `stop` on the broker loop; ended_ turns true when it ends.
    void run_keeper(KeeperStop stop) {
        boost::asio::co_spawn(loop_->executor(),
                              detail::_keep_connected(provider_,
                                                      KeeperOptions{std::chrono::milliseconds(20),
                                                                    std::chrono::milliseconds(20)},
                                                      std::move(stop)),
                              [this](std::exception_ptr) { ended_ = true; });
    }

    FakeProvider provider_;
    testing::LogCapture log_;
    std::atomic<bool> ended_{false};
    std::shared_ptr<EventLoop> loop_ = EventLoop::start_thread("ib-connect");
};

TEST_F(KeeperTest, RetriesAfterFailuresAndReconnectsAfterALoss) {
    start_failing("Connection refused", std::chrono::milliseconds(20));

    const std::string attempt =
        "INFO      __main__  Connecting to IBKR at 127.0.0.1:7496 (id=1) \u2026\n";
    const std::string failure =
        "WARNING   __main__  IBKR connection failed: Connection refused \u2014 retry in 5s\n";
    ASSERT_TRUE(testing::eventually([&] { return provider_.calls().size() >= 2; }));
    const std::string text = log_.text();
    const auto first_attempt = text.find(attempt);
    const auto first_failure = text.find(failure);
    ASSERT_NE(first_attempt, std::string::npos) << text;
    ASSERT_NE(first_failure, std::string::npos) << text;
    EXPECT_LT(first_attempt, first_failure);

    provider_.set_outcome(Op::connect, FakeProvider::Outcome::succeed());
    ASSERT_TRUE(testing::eventually([&] { return provider_.is_connected(); }));
    const std::size_t calls_when_connected = provider_.calls().size();

    provider_.set_connected(false);  // the connection is lost
    ASSERT_TRUE(
        testing::eventually([&] { return provider_.calls().size() > calls_when_connected; }));
    ASSERT_TRUE(testing::eventually([&] { return provider_.is_connected(); }));
}

TEST_F(KeeperTest, EmptyErrorTextStillGivesTheWarning) {
    start_failing("", std::chrono::seconds(60));
    EXPECT_TRUE(log_.wait_for("IBKR connection failed:  \u2014 retry in 5s\n"));
}

// Quit stops the keeper before its disconnect: the connection it then sees gone is not
// made again, and the keeper ends.
TEST_F(KeeperTest, AfterStopItMakesNoFurtherAttempt) {
    provider_.set_connected(true);
    KeeperStop stop;
    run_keeper(stop);
    stop.stop();
    provider_.set_connected(false);  // as Quit's disconnect leaves it
    EXPECT_TRUE(testing::eventually([&] { return ended_.load(); }));
    EXPECT_EQ(provider_.calls().size(), 0u);
}

// Quit stops the keeper while its attempt still waits for the workstation: the attempt's
// failure then announces no retry, for none comes.
TEST_F(KeeperTest, AStopDuringAnAttemptAnnouncesNoRetry) {
    provider_.set_outcome(Op::connect, FakeProvider::Outcome::wait());
    KeeperStop stop;
    run_keeper(stop);
    ASSERT_TRUE(testing::eventually([&] { return provider_.waiting(Op::connect) == 1; }));
    stop.stop();
    ASSERT_EQ(provider_.release(Op::connect, FakeProvider::Outcome::error("Connection refused")),
              1u);
    EXPECT_TRUE(testing::eventually([&] { return ended_.load(); }));
    EXPECT_EQ(provider_.calls().size(), 1u);
    EXPECT_EQ(log_.text().find("retry in 5s"), std::string::npos) << log_.text();
}

}  // namespace
}  // namespace tickwell::app
