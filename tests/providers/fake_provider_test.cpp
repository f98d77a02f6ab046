/*
 * Checks the scripted provider double that other tests rely on. Outcomes are set per operation,
 * the provider's coroutines run on a separate event loop thread, and the tests then read the call
 * log, the number of parked calls and what the callbacks received. A call can succeed, throw or
 * wait until it is released.
 */
#include "support/fake_provider.hpp"

#include "support/eventually.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace tickwell::testing {
namespace {

namespace asio = boost::asio;
using Op = FakeProvider::Op;
using Outcome = FakeProvider::Outcome;

TEST(FakeProvider, FollowsScriptedOutcomesAndLogsCalls) {
    FakeProvider fake;
    // The third argument confines this outcome to one symbol, so the AAPL subscribe below still
    // succeeds.
    fake.set_outcome(Op::subscribe, Outcome::invalid_argument("Symbol must not be empty"), "");
    fake.set_outcome(Op::subscribe_account, Outcome::error("boom"));
    auto loop = EventLoop::start_thread("fake-test");
    // Blocking on the future keeps the calls in order and rethrows a coroutine's exception on the
    // test thread.
    auto run = [&](asio::awaitable<void> task) {
        asio::co_spawn(loop->executor(), std::move(task), asio::use_future).get();
    };

    run(fake.subscribe("AAPL", std::vector<std::string>{"bid", "ask"}));
    EXPECT_THROW(run(fake.subscribe("", std::nullopt)), InvalidArgumentError);
    EXPECT_THROW(run(fake.subscribe_account("DU1", std::nullopt)), RuntimeError);
    run(fake.subscribe_position("DU1", std::nullopt));
    run(fake.connect());
    EXPECT_TRUE(fake.is_connected());
    // Calls that threw are logged too.
    EXPECT_EQ(
        fake.call_descriptions(),
        (std::vector<std::string>{"subscribe AAPL [bid,ask]", "subscribe ", "subscribe_account DU1",
                                  "subscribe_position DU1 -", "connect"}));
    loop->close();
}

TEST(FakeProvider, WaitingCallsResumeOnReleaseInOrder) {
    FakeProvider fake;
    fake.set_outcome(Op::unsubscribe, Outcome::wait());
    auto loop = EventLoop::start_thread("fake-test");
    auto first = asio::co_spawn(loop->executor(), fake.unsubscribe("A"), asio::use_future);
    auto second = asio::co_spawn(loop->executor(), fake.unsubscribe("B"), asio::use_future);
    // Spawning does not wait for the coroutine, so release must not run until both calls are
    // parked.
    ASSERT_TRUE(eventually([&] { return fake.waiting(Op::unsubscribe) == 2; }));
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    EXPECT_EQ(fake.release(Op::unsubscribe, Outcome::error("gone")), 2u);
    EXPECT_THROW(first.get(), RuntimeError);
    EXPECT_THROW(second.get(), RuntimeError);
    loop->close();
}

TEST(FakeProvider, FiresCallbacksOnItsOwnThread) {
    FakeProvider fake;
    std::thread::id seen;
    Json received;
    fake.on_tick = [&](const std::string& symbol, Json fields) {
        seen = std::this_thread::get_id();
        received = Json{{"symbol", symbol}, {"fields", std::move(fields)}};
    };
    // The plain locals are read right after this call, which relies on the handler having finished
    // by then.
    fake.fire_tick("AAPL", Json{{"bid", 1.5}});
    EXPECT_NE(seen, std::this_thread::get_id());
    EXPECT_EQ(received, (Json{{"symbol", "AAPL"}, {"fields", {{"bid", 1.5}}}}));

    fake.on_tick = nullptr;  // an emptied slot does nothing
    fake.fire_tick("AAPL", Json::object());
    fake.on_connected = [] { throw RuntimeError("handler failed"); };
    // The handler's exception reaches the caller, yet the connected state is kept.
    EXPECT_THROW(fake.fire_connected(), RuntimeError);
    EXPECT_TRUE(fake.is_connected());
}

}  // namespace
}  // namespace tickwell::testing
