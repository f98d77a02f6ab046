#include "tws/pacer.hpp"

#include <gtest/gtest.h>

namespace tickwell::tws {
namespace {

using namespace std::chrono_literals;

TEST(Pacer, NeverLetsMoreThanTheLimitLeaveWithinOneWindow) {
    Pacer pacer({3, 1000ms});
    const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
    EXPECT_EQ(pacer.allowance(t0), 3u);
    pacer.record(t0, 2);
    pacer.record(t0 + 100ms);
    EXPECT_EQ(pacer.allowance(t0 + 100ms), 0u);
    // The next slot opens when the oldest send leaves the window.
    EXPECT_EQ(pacer.next_slot(t0 + 500ms), t0 + 1000ms);
    EXPECT_EQ(pacer.allowance(t0 + 999ms), 0u);
    EXPECT_EQ(pacer.allowance(t0 + 1000ms), 2u);
    pacer.record(t0 + 1000ms, 2);
    EXPECT_EQ(pacer.next_slot(t0 + 1000ms), t0 + 1100ms);
    EXPECT_EQ(pacer.allowance(t0 + 1100ms), 1u);
    EXPECT_EQ(pacer.next_slot(t0 + 1100ms), t0 + 1100ms);
}

}  // namespace
}  // namespace tickwell::tws
