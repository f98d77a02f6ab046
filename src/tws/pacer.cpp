#include "tws/pacer.hpp"

#include <algorithm>

namespace tickwell::tws {

Pacer::Pacer(PacingOptions options) : options_(options) {
    options_.max_messages = std::max<std::size_t>(options_.max_messages, 1);
}

void Pacer::forget_before(time_point now) {
    while (!sent_.empty() && sent_.front() + options_.window <= now) sent_.pop_front();
}

std::size_t Pacer::allowance(time_point now) {
    forget_before(now);
    return options_.max_messages - std::min(sent_.size(), options_.max_messages);
}

Pacer::time_point Pacer::next_slot(time_point now) {
    if (allowance(now) > 0) return now;
    return sent_[sent_.size() - options_.max_messages] + options_.window;
}

void Pacer::record(time_point now, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) sent_.push_back(now);
    while (sent_.size() > options_.max_messages) sent_.pop_front();
}

}  // namespace tickwell::tws
