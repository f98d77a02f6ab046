/*
 * Gives the standard system and steady clocks as fractional seconds, through one stateless
 * instance that every caller shares.
 */
#include "common/clock.hpp"

#include <chrono>

namespace tickwell {

namespace {

class SystemClock final : public Clock {
public:
    double wall_seconds() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    double monotonic_seconds() const override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
    // Created on the first call; the language makes this initialisation safe across threads.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace tickwell
