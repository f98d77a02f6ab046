/*
 * Runs an io_context on one thread and records, per thread, which loop is running there. A work
 * guard keeps the loop alive while idle, so it ends by being closed, not by running out of
 * handlers. Closing and posting share a mutex, which orders each post wholly before or after the
 * close.
 */
#include "common/event_loop.hpp"

#include "common/standard_error.hpp"

#include <pthread.h>

#include <exception>
#include <future>
#include <thread>

namespace tickwell {

namespace {
thread_local EventLoop* current_loop = nullptr;
}

EventLoop::EventLoop(std::string name)
    : _name(std::move(name)), _work(boost::asio::make_work_guard(_context)) {}

EventLoop::~EventLoop() = default;

std::shared_ptr<EventLoop> EventLoop::create(std::string name) {
    return std::shared_ptr<EventLoop>(new EventLoop(std::move(name)));
}

std::shared_ptr<EventLoop> EventLoop::start_thread(std::string name) {
    auto loop = create(name);
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    std::thread([loop, started, name]() {
        // Linux limits thread names to 15 bytes.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        try {
            // Queued before run(), so the promise is fulfilled by the loop itself and the waiting
            // starter resumes only once handlers execute.
            loop->post([started]() { started->set_value(); });
            loop->run();
        } catch (...) {
            standard_error::print("thread {} ended: {}\n", name,
                                  describe_exception(std::current_exception()));
        }
    }).detach();
    running.wait();
    return loop;
}

std::shared_ptr<EventLoop> EventLoop::current() {
    return current_loop == nullptr ? nullptr : current_loop->shared_from_this();
}

void EventLoop::run() {
    // Saved and put back so that a run nested inside another loop's handler leaves the outer loop
    // current.
    EventLoop* previous = current_loop;
    current_loop = this;
    // A throwing handler leaves run() without stopping the context, so it can be entered again
    // directly; a normal return means the end.
    for (;;) {
        try {
            _context.run();
            break;
        } catch (...) {
            standard_error::print("event loop {}: unhandled exception: {}\n", _name,
                                  describe_exception(std::current_exception()));
        }
    }
    current_loop = previous;
}

void EventLoop::close() {
    std::lock_guard lock(_mutex);
    _closed = true;
    _work.reset();
    _context.stop();
}

bool EventLoop::closed() const {
    std::lock_guard lock(_mutex);
    return _closed;
}

bool EventLoop::running_in_this_thread() const noexcept { return current_loop == this; }

}  // namespace tickwell
