#include "ui/timer.hpp"

#include "ui/guarded.hpp"

#include <atomic>

namespace tickwell::ui {

namespace {
std::atomic<std::uint64_t> next_start_order{1};
}

Timer::Timer(std::shared_ptr<EventLoop> loop, Action action, std::chrono::milliseconds interval)
    : loop_(std::move(loop)),
      action_(std::move(action)),
      interval_(interval),
      wait_(loop_->executor()) {}

void Timer::start() {
    if (running_) return;
    running_ = true;
    const std::uint64_t generation = ++generation_;
    start_order_ = next_start_order++;
    loop_->try_post([weak = weak_from_this(), generation]() {
        if (auto self = weak.lock()) self->tick(generation);
    });
}

void Timer::stop() {
    if (!running_) return;
    running_ = false;
    ++generation_;
    wait_.cancel();
}

void Timer::fire() {
    run_guarded("timer action", [this]() { action_(*this); });
}

void Timer::tick(std::uint64_t generation) {
    if (generation != generation_) return;
    fire();
    if (generation != generation_) return;  // the action stopped or restarted the timer
    wait_.expires_after(interval_);
    wait_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->tick(generation);
    });
}

}  // namespace tickwell::ui
