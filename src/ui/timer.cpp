/*
 * Runs an action on the event loop at start and again after each interval. start posts the first
 * _tick, which fires and then arms _wait for the next one. A generation number ties each pending
 * tick to the start that caused it.
 */
#include "ui/timer.hpp"

#include "ui/guarded.hpp"

#include <atomic>

namespace tickwell::ui {

namespace {
std::atomic<std::uint64_t> next_start_order{1};
}

Timer::Timer(std::shared_ptr<EventLoop> loop, Action action, std::chrono::milliseconds interval)
    : _loop(std::move(loop)),
      _action(std::move(action)),
      _interval(interval),
      _wait(_loop->executor()) {}

void Timer::start() {
    if (_running) return;
    _running = true;
    const std::uint64_t generation = ++_generation;
    _start_order = next_start_order++;
    // The weak reference lets a timer be destroyed while a tick is pending; that tick then does
    // nothing.
    _loop->try_post([weak = weak_from_this(), generation]() {
        if (auto self = weak.lock()) self->_tick(generation);
    });
}

void Timer::stop() {
    if (!_running) return;
    _running = false;
    // Cancelling cannot recall a tick already queued to run; the raised generation makes it return
    // at once.
    ++_generation;
    _wait.cancel();
}

void Timer::fire() {
    run_guarded("timer action", [this]() { _action(*this); });
}

void Timer::_tick(std::uint64_t generation) {
    if (generation != _generation) return;
    fire();
    if (generation != _generation) return;  // the action stopped or restarted the timer
    // The interval counts from the end of the action: 1000 ms with a 200 ms action fires about
    // every 1200 ms.
    _wait.expires_after(_interval);
    _wait.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->_tick(generation);
    });
}

}  // namespace tickwell::ui
