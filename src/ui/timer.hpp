#pragma once

#include "common/event_loop.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tickwell::ui {

// A repeating timer of the main loop, made by App::make_timer. A started timer fires first at
// the main loop's next turn (when the loop starts, for a timer started before), in start
// order, then once per interval. Its action gets the timer and may stop it, so that it fires
// once. It does not fire while the main thread is held (by a modal alert or a long action).
// Main thread only. The timer lives as long as its holder keeps the pointer.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Action = std::function<void(Timer&)>;

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start();
    void stop();
    bool running() const noexcept { return _running; }
    std::chrono::milliseconds interval() const noexcept { return _interval; }

    // Runs the action now; a failure is reported on standard error.
    void fire();

    // Orders timers by their latest start.
    std::uint64_t start_order() const noexcept { return _start_order; }

private:
    friend class App;

    Timer(std::shared_ptr<EventLoop> loop, Action action, std::chrono::milliseconds interval);
    void _tick(std::uint64_t generation);

    std::shared_ptr<EventLoop> _loop;
    Action _action;
    std::chrono::milliseconds _interval;
    boost::asio::steady_timer _wait;
    bool _running = false;
    std::uint64_t _generation = 0;  // changes at every start and stop
    std::uint64_t _start_order = 0;
};

}  // namespace tickwell::ui
