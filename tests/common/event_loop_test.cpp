/*
 * Drives EventLoop from the test's thread and from other loops: posting, closing, and run_on,
 * which runs a coroutine on one loop while a coroutine on another awaits it. Results, exceptions
 * and cancellation are followed across the threads, largely by comparing thread ids. A loop has to
 * stay open until the work on it has finished, so the tests wait on a future or join a thread
 * before they close it.
 */
#include "common/event_loop.hpp"
#include "support/settled_outcome.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace tickwell {
namespace {

namespace asio = boost::asio;

// No other code knows this type, so catching it shows that run_on passes on the body's own
// exception and not a general one made from its text.
class CustomError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Blocks the calling thread until the task ends, then returns its result or rethrows its
// exception. Called on the loop's own thread it would deadlock, as that thread would wait for a
// task only it can run.
template <class T>
T run_coroutine(const std::shared_ptr<EventLoop>& loop, asio::awaitable<T> task) {
    return asio::co_spawn(loop->executor(), std::move(task), asio::use_future).get();
}

TEST(EventLoop, PostsRunInOrderOnTheLoopThread) {
    auto loop = EventLoop::start_thread("test-loop");
    std::vector<int> order;
    std::promise<std::thread::id> seen;
    for (int i = 0; i < 100; ++i) loop->post([&order, i]() { order.push_back(i); });
    loop->post([&]() {
        EXPECT_EQ(EventLoop::current(), loop);
        seen.set_value(std::this_thread::get_id());
    });
    // The promise is set by the last post, after the hundred before it, so once this wait is over
    // order can be read without a lock.
    EXPECT_NE(seen.get_future().get(), std::this_thread::get_id());
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(EventLoop::current(), nullptr);
    loop->close();
}

TEST(EventLoop, ClosedLoopRefusesAtOnce) {
    auto loop = EventLoop::start_thread("test-closed");
    loop->close();
    EXPECT_TRUE(loop->closed());
    EXPECT_FALSE(loop->try_post([]() {}));
    EXPECT_THROW(loop->post([]() {}), RuntimeError);

    auto caller = EventLoop::start_thread("test-caller");
    auto attempt = [loop]() -> asio::awaitable<int> {
        co_return co_await run_on(loop, []() -> asio::awaitable<int> { co_return 1; });
    };
    // The error arises inside the coroutine on the open caller loop and reaches this thread
    // through the future: a closed target must not leave its caller waiting.
    EXPECT_THROW(run_coroutine(caller, attempt()), RuntimeError);
    caller->close();
}

TEST(EventLoop, RunOnCrossesLoopsWithResultsAndErrors) {
    auto target = EventLoop::start_thread("test-target");
    auto caller = EventLoop::start_thread("test-caller");

    auto task = [target, caller]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        const auto before = std::this_thread::get_id();
        // Named: g++ 12 destroys a capturing lambda twice when it is a temporary of a co_await.
        auto body = [target]() -> asio::awaitable<std::thread::id> {
            EXPECT_TRUE(target->running_in_this_thread());
            co_return std::this_thread::get_id();
        };
        const auto body_thread = co_await run_on(target, std::move(body));
        EXPECT_EQ(std::this_thread::get_id(), before);  // resumed on the caller's loop
        EXPECT_TRUE(caller->running_in_this_thread());
        co_return std::make_pair(before, body_thread);
    };
    const auto [caller_thread, body_thread] = run_coroutine(caller, task());
    EXPECT_NE(caller_thread, body_thread);

    auto failing = [target]() -> asio::awaitable<void> {
        co_await run_on(target, []() -> asio::awaitable<void> {
            throw CustomError("broken");
            co_return;
        });
    };
    auto failed = asio::co_spawn(caller->executor(), failing(), asio::use_future);
    try {
        testing::settled_outcome(failed, {caller, target});
        FAIL() << "expected the body's error";
    } catch (const CustomError& error) {
        EXPECT_STREQ(error.what(), "broken");
    }
    target->close();
    caller->close();
}

// A loop made for one task, as a worker thread makes it, ends and is destroyed as soon as its
// run_on has returned; nothing of it may still be in use on the target's thread then (the
// sanitizer build sees such a use).
TEST(EventLoop, ACallerLoopMayEndAsSoonAsItsRunOnReturns) {
    auto target = EventLoop::start_thread("test-target");
    auto body = []() -> asio::awaitable<int> { co_return 7; };
    auto task = [&target, &body]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await run_on(target, body), 7);
    };
    // A use after the loop's end would depend on timing, so the round is repeated 200 times, each
    // with a new thread and a new loop.
    for (int i = 0; i < 200; ++i) {
        std::thread([&task]() {
            auto loop = EventLoop::create("test-short");
            // The completion handler closes the loop as soon as the task is done, which lets run()
            // return and the thread end.
            asio::co_spawn(loop->executor(), task(),
                           [loop](const std::exception_ptr&) { loop->close(); });
            loop->run();
        }).join();
    }
    target->close();
}

// The body's cancellation state belongs to the body's loop: a cancelled caller reaches it
// there, not from the caller's own thread.
TEST(EventLoop, CancellingTheCallerCancelsTheBodyOnTheBodysLoop) {
    auto target = EventLoop::start_thread("test-target");
    auto caller = EventLoop::start_thread("test-caller");
    // Both ids are written on a loop's thread and read here only after done has settled, so they
    // need no lock.
    std::thread::id body_thread;
    std::thread::id cancelled_on;
    std::promise<void> waiting;
    // Waits until cancelled, and notes where the cancellation arrived.
    auto body = [&]() -> asio::awaitable<void> {
        body_thread = std::this_thread::get_id();
        // A hand-made asynchronous operation: it completes only through the handler passed in
        // here, so the body stays suspended until its cancellation slot is called.
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(boost::system::error_code)>(
            [&](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                slot.assign([&, handler = std::move(handler)](asio::cancellation_type) mutable {
                    cancelled_on = std::this_thread::get_id();
                    // Posted rather than called in place, so the coroutine resumes after the
                    // slot's function has returned and not from inside it.
                    asio::post(target->executor(), [handler = std::move(handler)]() mutable {
                        std::move(handler)(asio::error::operation_aborted);
                    });
                });
                // Set only once the slot has its function: a cancellation emitted earlier would
                // find nothing to call.
                waiting.set_value();
            },
            asio::use_awaitable);
    };
    auto task = [target, &body]() -> asio::awaitable<void> { co_await run_on(target, body); };
    asio::cancellation_signal cancel;
    auto done = asio::co_spawn(caller->executor(), task(),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    waiting.get_future().wait();
    // A cancellation_signal is not thread-safe, so it is emitted on the loop that runs the
    // cancelled coroutine. Terminal is the type a spawned coroutine reacts to by default.
    caller->post([&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    try {
        testing::settled_outcome(done, {caller, target});
        // ADD_FAILURE notes the failure and goes on, so the loops are still closed below.
        ADD_FAILURE() << "the body was not cancelled";
    } catch (const boost::system::system_error& error) {
        EXPECT_TRUE(is_cancellation(error));
    }
    EXPECT_EQ(cancelled_on, body_thread);
    target->close();
    caller->close();
}

TEST(EventLoop, RunOnTheSameLoopRunsInPlace) {
    auto loop = EventLoop::start_thread("test-same");
    auto task = [loop]() -> asio::awaitable<bool> {
        const auto here = std::this_thread::get_id();
        auto body = [here]() -> asio::awaitable<bool> {
            co_return std::this_thread::get_id() == here;
        };
        co_return co_await run_on(loop, std::move(body));
    };
    // Caller and target share one thread here, so a run_on that blocked it while waiting for the
    // body would never return.
    EXPECT_TRUE(run_coroutine(loop, task()));
    loop->close();
}

}  // namespace
}  // namespace tickwell
