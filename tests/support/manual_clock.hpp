#pragma once

#include "common/clock.hpp"

#include <atomic>

namespace tickwell::testing {

// A clock that moves only when the test moves it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double wall = 1'700'000'000.0, double monotonic = 1000.0)
        : wall_(wall), monotonic_(monotonic) {}

    double wall_seconds() const override { return wall_.load(); }
    double monotonic_seconds() const override { return monotonic_.load(); }

    // Moves both clocks forward together.
    void advance(double seconds);
    void set_wall(double seconds) { wall_.store(seconds); }

private:
    std::atomic<double> wall_;
    std::atomic<double> monotonic_;
};

}  // namespace tickwell::testing
