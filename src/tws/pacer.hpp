#pragma once

#include "tws/limits.hpp"

#include <chrono>
#include <cstddef>
#include <optional>

namespace tickwell::tws {

// How fast the client may send: `max_messages` per `window`, spread evenly over it.
struct PacingOptions {
    std::size_t max_messages = limits::MAX_MESSAGES_PER_SECOND;
    std::chrono::steady_clock::duration window = std::chrono::seconds(1);
};

// Spaces messages evenly: each one leaves at least window / max_messages after the one
// before it. A sender that falls behind does not catch up with a burst.
class Pacer {
public:
    using time_point = std::chrono::steady_clock::time_point;

    explicit Pacer(PacingOptions options);

    // The earliest time at which the next message may leave (`now` when it may).
    time_point next_slot(time_point now) const;
    // One message left at `now`.
    void record(time_point now);

private:
    std::chrono::steady_clock::duration _interval;
    std::optional<time_point> _last;
};

}  // namespace tickwell::tws
