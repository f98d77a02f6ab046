#include "common/log_rate.hpp"

#include "common/event_loop.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace tickwell::log {
namespace {

using tickwell::testing::eventually;
using tickwell::testing::ManualClock;

// What a rate lets through, in order: "line" for each line logged, "N" for each count.
class Events {
public:
    LineRate::Report report() {
        return [this](std::uint64_t count) { add(std::to_string(count)); };
    }
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Runs `admits` lines through `rate` on `loop`'s thread and logs those it lets through.
void admit_on(EventLoop& loop, LineRate& rate, Events& events, int admits) {
    std::promise<void> done;
    loop.post([&] {
        for (int i = 0; i < admits; ++i) {
            if (rate.admit()) events.add("line");
        }
        done.set_value();
    });
    done.get_future().wait();
}

// Without an event loop on the thread, the count of a second comes just before the next line
// that is logged: a second starts with its first line, not on a fixed grid.
TEST(LineRate, CountsWhatIsOverTheBoundAndReportsItBeforeTheNextLine) {
    auto clock = std::make_shared<ManualClock>();
    Events events;
    LineRate rate(3, events.report(), clock);
    const double start = clock->monotonic_seconds();
    // clang-format off
    const struct {
        double at;
        bool logged;
    } steps[] = {
        {0.0, true}, {0.2, true}, {0.5, true}, {0.6, false}, {0.99, false},
        {1.0, true},                                            // a new second, after "2"
        {1.5, true}, {1.9, true}, {1.95, false}, {1.99, false}, {1.999, false},
        {7.5, true}, {7.6, true}, {7.7, true},                  // after "3"
        {8.4, false},                                           // still the second from 7.5
        {8.6, true},                                            // after "1"
    };
    // clang-format on
    for (const auto& step : steps) {
        clock->advance(start + step.at - clock->monotonic_seconds());
        const bool logged = rate.admit();
        EXPECT_EQ(logged, step.logged) << "at " << step.at;
        if (logged) events.add("line");
    }
    EXPECT_EQ(events.list(),
              (std::vector<std::string>{"line", "line", "line", "2", "line", "line", "line", "3",
                                        "line", "line", "line", "1", "line"}));
}

// With the lines coming on an event loop, the count arrives when the second ends, also when
// no line follows.
TEST(LineRate, ReportsTheCountWhenTheSecondEndsOnTheLoopOfTheFirstLineOver) {
    auto loop = EventLoop::start_thread("rate-test");
    Events events;
    LineRate rate(2, events.report());
    admit_on(*loop, rate, events, 5);
    EXPECT_TRUE(eventually([&] { return events.list().size() == 3; }));
    EXPECT_EQ(events.list(), (std::vector<std::string>{"line", "line", "3"}));

    admit_on(*loop, rate, events, 1);
    EXPECT_EQ(events.list(), (std::vector<std::string>{"line", "line", "3", "line"}));
    loop->close();
}

// A loop that stops before the second ends (the local server restarts) takes its timer with
// it: the count then comes before the next line logged, from whatever thread.
TEST(LineRate, CountOfAStoppedLoopComesBeforeTheNextLine) {
    auto clock = std::make_shared<ManualClock>();
    auto loop = EventLoop::start_thread("rate-test");
    Events events;
    LineRate rate(1, events.report(), clock);
    admit_on(*loop, rate, events, 4);
    loop->close();
    clock->advance(1.0);
    if (rate.admit()) events.add("line");
    EXPECT_EQ(events.list(), (std::vector<std::string>{"line", "3", "line"}));
}

}  // namespace
}  // namespace tickwell::log
