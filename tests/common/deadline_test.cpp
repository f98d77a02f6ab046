#include "common/deadline.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace tickwell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The loop runs only once both the limit and an earlier timer have expired, so one turn queues
// the earlier timer's handler and then the limit's expiry. The handler cancels, re-arms or
// destroys the limit: the expiry already queued behind it must do nothing.
TEST(Deadline, AnExpiryQueuedWhenTheLimitIsCancelledOrMovedDoesNothing) {
    const struct {
        const char* name;
        std::function<void(std::optional<Deadline>& limit)> complete;
        int runs;  // how often the action runs in the end
    } cases[] = {
        {"cancelled", [](std::optional<Deadline>& limit) { limit->cancel(); }, 0},
        {"destroyed", [](std::optional<Deadline>& limit) { limit.reset(); }, 0},
        {"restarted", [](std::optional<Deadline>& limit) { limit->restart(30ms); }, 1},
        {"armed again", [](std::optional<Deadline>& limit) { limit->arm_after(30ms, [] {}); }, 0},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        const auto start = Clock::now();
        int runs = 0;
        std::optional<Deadline> limit(std::in_place, io.get_executor());
        limit->arm_at(start + 2ms, [&] { ++runs; });
        asio::steady_timer completion(io, start + 1ms);
        Clock::time_point completed;
        completion.async_wait([&](boost::system::error_code) {
            completed = Clock::now();
            c.complete(limit);
        });
        std::this_thread::sleep_for(10ms);
        io.run();
        EXPECT_EQ(runs, c.runs) << c.name;
        EXPECT_GE(Clock::now() - completed, c.runs > 0 ? 30ms : 0ms) << c.name;
        EXPECT_FALSE(limit && limit->armed()) << c.name;
    }
}

// Each restart counts the wait again from its own moment; the action runs once, after the last.
TEST(Deadline, RestartCountsFromItsOwnMomentAndTheActionRunsOnce) {
    asio::io_context io;
    Deadline limit(io.get_executor());
    limit.restart(1ms);  // not armed: nothing happens
    EXPECT_FALSE(limit.armed());

    const auto start = Clock::now();
    std::optional<Clock::time_point> expired;
    int runs = 0;
    limit.arm_after(60ms, [&] {
        ++runs;
        expired = Clock::now();
    });
    asio::steady_timer sign_of_life(io);
    std::function<void(int)> beat = [&](int left) {
        if (left == 0) return;
        sign_of_life.expires_after(20ms);
        sign_of_life.async_wait([&, left](boost::system::error_code) {
            limit.restart(60ms);
            beat(left - 1);
        });
    };
    beat(5);  // five restarts, 20 ms apart: never 60 ms of silence until the last
    io.run();
    ASSERT_TRUE(expired);
    EXPECT_EQ(runs, 1);
    EXPECT_GE(*expired - start, 100ms + 60ms);
    EXPECT_FALSE(limit.armed());
}

}  // namespace
}  // namespace tickwell
