#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace tickwell {

// A time limit: an action that runs once when the limit expires, unless the limit is moved or
// cancelled first. It lives on one executor, its owner's loop: every call is made there and the
// action runs there.
//
// Moving the limit (arming it again, restarting it) or cancelling it voids its earlier expiry
// completely: an expiry that the loop had already queued to run by then does nothing. So the
// work a limit guards (a write, an answer) can complete and cancel its limit in the very turn in
// which the limit expires, and the action still never runs. Destroying the limit cancels it; its
// action never runs afterwards.
//
// Movable; the limit goes with the move, and the moved-from object may only be destroyed or
// assigned to.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    using Action = std::function<void()>;

    explicit Deadline(boost::asio::any_io_executor executor);
    ~Deadline();
    Deadline(Deadline&& other) noexcept;
    // Cancels this limit, then takes the other's.
    Deadline& operator=(Deadline&& other) noexcept;
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Arms the limit to run `on_expiry` (not empty) at `when`, or after `wait` from now; a
    // time already past expires it at the next turn of the loop. Replaces any earlier arming,
    // action included. The action may destroy the limit.
    void arm_at(Clock::time_point when, Action on_expiry);
    void arm_after(Clock::duration wait, Action on_expiry);
    // Moves the expiry of an armed limit to `wait` from now, keeping its action. Does nothing
    // when the limit is not armed (never armed, expired or cancelled).
    void restart(Clock::duration wait);
    // Disarms the limit; nothing when it is not armed.
    void cancel();
    // Armed and not yet expired or cancelled.
    bool armed() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

// A limit's length in seconds, for the messages that name it ("... for 10 s").
inline double seconds(Deadline::Clock::duration limit) {
    return std::chrono::duration<double>(limit).count();
}

}  // namespace tickwell
