#pragma once

#include "common/errors.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tickwell {

// One io_context run by exactly one thread. Posting is thread-safe and FIFO, and refused
// at once after close(). Hold loops by shared_ptr: a loop that others may still post to is
// never destroyed.
class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    using executor_type = boost::asio::io_context::executor_type;

    static std::shared_ptr<EventLoop> create(std::string name);

    // A new loop run by a new detached thread of that name; returns once the loop runs.
    static std::shared_ptr<EventLoop> start_thread(std::string name);

    // The loop whose run() is on the calling thread's stack, or null.
    static std::shared_ptr<EventLoop> current();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    const std::string& name() const noexcept { return _name; }
    executor_type executor() noexcept { return _context.get_executor(); }

    // Queues `fn` to run on the loop. Throws RuntimeError("Event loop is closed") once closed.
    template <class F>
    void post(F&& fn) {
        if (!try_post(std::forward<F>(fn))) throw RuntimeError("Event loop is closed");
    }

    // Queues `fn` to run on the loop; false (and `fn` dropped) once closed.
    template <class F>
    bool try_post(F&& fn) {
        std::lock_guard lock(_mutex);
        if (_closed) return false;
        boost::asio::post(_context, std::forward<F>(fn));
        return true;
    }

    // Calls `spawn(executor())` while holding the loop open, so that work it starts is
    // queued before any close(); false (and `spawn` not called) once closed.
    template <class Spawn>
    bool spawn_if_open(Spawn&& spawn) {
        std::lock_guard lock(_mutex);
        if (_closed) return false;
        spawn(_context.get_executor());
        return true;
    }

    // Runs the loop on the calling thread until close(). Handlers that throw are reported
    // on standard error and the loop goes on.
    void run();

    // Refuses every later post and stops run(); work still queued is dropped.
    void close();
    bool closed() const;

    bool running_in_this_thread() const noexcept;

private:
    explicit EventLoop(std::string name);

    std::string _name;
    boost::asio::io_context _context{1};
    mutable std::mutex _mutex;
    bool _closed = false;
    std::optional<boost::asio::executor_work_guard<executor_type>> _work;
};

namespace detail {
// Completes `handler` on its own executor with the closed-loop error.
template <class T, class Handler>
void refuse_closed(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, [handler = std::move(handler)]() mutable {
        auto error = std::make_exception_ptr(RuntimeError("Event loop is closed"));
        if constexpr (std::is_void_v<T>) {
            std::move(handler)(error);
        } else {
            std::move(handler)(error, T{});
        }
    });
}

// Carries a cancellation of the caller over to the body's loop: the body's cancellation state
// belongs to the body's thread, so its signal is emitted there, and only while the body has
// not completed.
struct BodyCancellation {
    boost::asio::cancellation_signal signal;
    bool completed = false;  // read and written on the body's loop only
};

// The caller's completion handler as the body's loop sees it. The body's loop hands it back
// by a post to the caller's loop and holds that loop until the post has returned: a caller's
// thread may end and destroy its loop as soon as the handler has run, while the post is still
// waking it. Cancellation of the caller reaches the body through a BodyCancellation.
template <class Handler>
struct ReturnToCaller {
    ReturnToCaller(Handler caller_handler, std::shared_ptr<EventLoop> caller_loop,
                   const std::shared_ptr<EventLoop>& body_loop)
        : handler(std::move(caller_handler)), caller(std::move(caller_loop)) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (!slot.is_connected()) return;
        cancellation = std::make_shared<BodyCancellation>();
        // Weak: the caller's slot must not keep the body's loop, which holds this handler.
        slot.assign([cancellation = cancellation, body = std::weak_ptr<EventLoop>(body_loop)](
                        boost::asio::cancellation_type type) {
            const auto loop = body.lock();
            if (!loop) return;
            loop->try_post([cancellation, type] {
                if (!cancellation->completed) cancellation->signal.emit(type);
            });
        });
    }

    Handler handler;
    std::shared_ptr<EventLoop> caller;
    std::shared_ptr<BodyCancellation> cancellation;

    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept {
        return cancellation ? cancellation->signal.slot() : cancellation_slot_type();
    }

    template <class... Args>
    void operator()(Args... args) {
        if (cancellation) cancellation->completed = true;
        const std::shared_ptr<EventLoop> loop = std::move(caller);
        boost::asio::post(loop->executor(),
                          [handler = std::move(handler), ... args = std::move(args)]() mutable {
                              std::move(handler)(std::move(args)...);
                          });
    }
};

// The completion of a spawned body: its error, then its result unless it has none.
template <class T>
struct completion_signature {
    using type = void(std::exception_ptr, T);
};
template <>
struct completion_signature<void> {
    using type = void(std::exception_ptr);
};

template <class A>
struct awaitable_value;
template <class T>
struct awaitable_value<boost::asio::awaitable<T>> {
    using type = T;
};
}  // namespace detail

// Runs the awaitable that `body()` returns on `target` and resumes the caller on its own
// loop with the body's result or its very exception. Runs the body in place when the caller
// already is on `target`; otherwise the caller must run on an EventLoop of its own. Cancelling
// the caller cancels the body, on the body's loop. A closed target refuses at once with
// RuntimeError("Event loop is closed"), and a target closed at the same moment either runs
// the body or refuses: the caller never waits for a body that cannot start.
template <class F>
auto run_on(std::shared_ptr<EventLoop> target, F body)
    -> boost::asio::awaitable<typename detail::awaitable_value<std::invoke_result_t<F&>>::type> {
    using T = typename detail::awaitable_value<std::invoke_result_t<F&>>::type;
    if (target->running_in_this_thread()) co_return co_await body();
    auto caller = EventLoop::current();
    if (!caller) throw RuntimeError("run_on needs a caller that runs on an event loop");
    using Signature = typename detail::completion_signature<T>::type;
    // Named locals: g++ 12 destroys a capturing lambda twice when it is a temporary of a
    // co_await expression.
    auto initiation = [target, caller](auto handler, F spawned) {
        const bool spawned_on_target =
            target->spawn_if_open([&](const EventLoop::executor_type& executor) {
                boost::asio::co_spawn(
                    executor, std::move(spawned),
                    detail::ReturnToCaller<decltype(handler)>(std::move(handler), caller, target));
            });
        if (!spawned_on_target) detail::refuse_closed<T>(std::move(handler));
    };
    auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
        std::move(initiation), boost::asio::use_awaitable, std::move(body));
    co_return co_await std::move(operation);
}

}  // namespace tickwell
