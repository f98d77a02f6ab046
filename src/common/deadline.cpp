#include "common/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <utility>

namespace tickwell {

namespace asio = boost::asio;

struct Deadline::State {
    explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}

    asio::steady_timer timer;
    // Counts the armings and cancellations: an expiry runs only for the arming that is still
    // the current one.
    std::uint64_t generation = 0;
    Action action;  // empty when not armed
};

Deadline::Deadline(asio::any_io_executor executor)
    : _state(std::make_shared<State>(std::move(executor))) {}

Deadline::~Deadline() { cancel(); }

Deadline::Deadline(Deadline&& other) noexcept = default;

Deadline& Deadline::operator=(Deadline&& other) noexcept {
    if (this != &other) {
        cancel();
        _state = std::move(other._state);
    }
    return *this;
}

void Deadline::arm_at(Clock::time_point when, Action on_expiry) {
    State& state = *_state;
    const std::uint64_t arming = ++state.generation;
    state.action = std::move(on_expiry);
    state.timer.expires_at(when);
    state.timer.async_wait(
        [weak = std::weak_ptr<State>(_state), arming](const boost::system::error_code& error) {
            const std::shared_ptr<State> expired = weak.lock();
            if (error || !expired || expired->generation != arming) return;
            ++expired->generation;
            // Taken out first: the action may arm the limit again, or destroy it.
            const Action action = std::exchange(expired->action, nullptr);
            action();
        });
}

void Deadline::arm_after(Clock::duration wait, Action on_expiry) {
    arm_at(Clock::now() + wait, std::move(on_expiry));
}

void Deadline::restart(Clock::duration wait) {
    if (!armed()) return;
    arm_after(wait, std::exchange(_state->action, nullptr));
}

void Deadline::cancel() {
    if (!_state) return;
    ++_state->generation;
    _state->action = nullptr;
    _state->timer.cancel();
}

bool Deadline::armed() const { return _state && _state->action != nullptr; }

}  // namespace tickwell
