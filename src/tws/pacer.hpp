#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace tickwell::tws {

// How fast the client may send: at most `max_messages` within any `window`.
struct PacingOptions {
    std::size_t max_messages = 50;
    std::chrono::steady_clock::duration window = std::chrono::seconds(1);
};

// A sliding-window rate limit: it remembers when the last messages left and tells how many may
// leave now, or when the next one may.
class Pacer {
public:
    using time_point = std::chrono::steady_clock::time_point;

    explicit Pacer(PacingOptions options);

    // How many messages may leave at `now`.
    std::size_t allowance(time_point now);
    // The earliest time at which one more message may leave (`now` when one may).
    time_point next_slot(time_point now);
    // `count` messages left at `now`.
    void record(time_point now, std::size_t count = 1);

private:
    void forget_before(time_point now);

    PacingOptions options_;
    std::deque<time_point> sent_;
};

}  // namespace tickwell::tws
