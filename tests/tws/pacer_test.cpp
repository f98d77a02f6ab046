#include "tws/pacer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tickwell::tws {
namespace {

using namespace std::chrono_literals;
using time_point = Pacer::time_point;

// Sends `count` messages queued at `t0` the way the connection's writer does: each leaves at
// the pacer's next slot. Before message `late_at` the writer's loop is held up for `delay`.
std::vector<time_point> send_queued(Pacer& pacer, time_point t0, std::size_t count,
                                    std::size_t late_at = 0,
                                    std::chrono::milliseconds delay = 0ms) {
    std::vector<time_point> sent;
    time_point now = t0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == late_at) now += delay;
        now = pacer.next_slot(now);
        pacer.record(now);
        sent.push_back(now);
    }
    return sent;
}

// The workstation allows 50 messages a second by its own clock; the client keeps to 45,
// evenly spread, so that no second at the peer sees more than 50 even when delivery jitters.
TEST(Pacer, SpreadsABacklogEvenlyAtFortyFiveASecond) {
    const auto t0 = time_point{} + 10s;
    struct Case {
        const char* name;
        std::size_t late_at;
        std::chrono::milliseconds delay;
    };
    const std::vector<Case> cases = {
        {"a backlog queued at once", 0, 0ms},
        {"a writer held up in the middle does not catch up", 60, 700ms},
    };
    const auto spacing = std::chrono::nanoseconds(1s) / 45;
    for (const auto& c : cases) {
        Pacer pacer(PacingOptions{});
        const auto sent = send_queued(pacer, t0, 150, c.late_at, c.delay);
        EXPECT_EQ(sent.front(), t0) << c.name;
        for (std::size_t i = 1; i < sent.size(); ++i) {
            ASSERT_GE(sent[i] - sent[i - 1], spacing) << c.name << ", message " << i;
        }
        for (std::size_t i = 0; i + 45 < sent.size(); ++i) {
            ASSERT_GE(sent[i + 45] - sent[i], 1s) << c.name << ", from message " << i;
        }
    }
}

TEST(Pacer, AQuietLineSendsAtOnce) {
    Pacer pacer({4, 1000ms});
    const auto t0 = time_point{} + 10s;
    EXPECT_EQ(pacer.next_slot(t0), t0);
    pacer.record(t0);
    EXPECT_EQ(pacer.next_slot(t0 + 100ms), t0 + 250ms);
    EXPECT_EQ(pacer.next_slot(t0 + 400ms), t0 + 400ms);
}

}  // namespace
}  // namespace tickwell::tws
