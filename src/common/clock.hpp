#pragma once

#include <memory>

namespace tickwell {

// Time as seconds in doubles, injectable so that tests control it.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the Unix epoch.
    virtual double wall_seconds() const = 0;
    // Seconds on a clock that never goes back; only differences mean anything.
    virtual double monotonic_seconds() const = 0;
};

// The process-wide real clock.
std::shared_ptr<const Clock> system_clock();

}  // namespace tickwell
