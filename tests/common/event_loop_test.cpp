#include "common/event_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace tickwell {
namespace {

namespace asio = boost::asio;

class CustomError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    try {
        run_coroutine(caller, failing());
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
    for (int i = 0; i < 200; ++i) {
        std::thread([&task]() {
            auto loop = EventLoop::create("test-short");
            asio::co_spawn(loop->executor(), task(), [loop](const std::exception_ptr&) { loop->close(); });
            loop->run();
        }).join();
    }
    target->close();
}

TEST(EventLoop, RunOnTheSameLoopRunsInPlace) {
    auto loop = EventLoop::start_thread("test-same");
    auto task = [loop]() -> asio::awaitable<bool> {
        const auto here = std::this_thread::get_id();
        auto body = [here]() -> asio::awaitable<bool> { co_return std::this_thread::get_id() == here; };
        co_return co_await run_on(loop, std::move(body));
    };
    EXPECT_TRUE(run_coroutine(loop, task()));
    loop->close();
}

}  // namespace
}  // namespace tickwell
