#include "tws/pacer.hpp"

#include <algorithm>

namespace tickwell::tws {

namespace {

// The window divided by the count, rounded up: never faster than asked.
std::chrono::steady_clock::duration spacing(const PacingOptions& options) {
    using duration = std::chrono::steady_clock::duration;
    const auto count = static_cast<duration::rep>(std::max<std::size_t>(options.max_messages, 1));
    return (options.window + duration(count - 1)) / count;
}

}  // namespace

Pacer::Pacer(PacingOptions options) : _interval(spacing(options)) {}

Pacer::time_point Pacer::next_slot(time_point now) const {
    return _last ? std::max(now, *_last + _interval) : now;
}

void Pacer::record(time_point now) { _last = now; }

}  // namespace tickwell::tws
