/*
 * Keeps the wall and monotonic clocks in step by adding equal seconds.
 */
#include "support/manual_clock.hpp"

namespace tickwell::testing {

void ManualClock::advance(double seconds) {
    wall_.store(wall_.load() + seconds);
    monotonic_.store(monotonic_.load() + seconds);
}

}  // namespace tickwell::testing
