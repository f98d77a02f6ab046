/*
 * Checks on which thread a provider operation does its work and how its outcome gets back to the
 * caller. An operation is spawned on one event loop, its body moves to the loop fixed by a connect
 * attempt, and the value, error or cancellation returns through the caller's future. The fake
 * client makes this visible: its qualifier notes the thread it runs on, and scripted outcomes fail
 * a call or hold it at a gate. The tests wait on a future or on the broker loop before they read
 * what another thread wrote.
 */
#include "provider_fixture.hpp"

#include "common/errors.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>

#include <thread>

namespace tickwell::testing {
namespace {

namespace asio = boost::asio;
using providers::IBKRProvider;

TEST(IBKRProviderRecord, DefaultsAndSeparateState) {
    std::vector<std::shared_ptr<FakeTwsClient>> made;
    // The factory keeps a reference to each client it hands out, so the size of made tells how
    // many the two providers asked for.
    auto factory = [&made] {
        made.push_back(FakeTwsClient::create());
        return std::shared_ptr<tws::ITwsClient>(made.back());
    };
    IBKRProvider first({}, factory);
    IBKRProvider second({}, factory);
    EXPECT_EQ(first.host(), "127.0.0.1");
    EXPECT_EQ(first.port(), 7497);
    EXPECT_EQ(first.client_id(), 1);
    EXPECT_EQ(first.fut_exchange(), "CME");
    EXPECT_FALSE(first.is_connected());
    EXPECT_EQ(made.size(), 2u);  // a client object each
    // These callbacks are assignable members. Called before a handler is set they must still be
    // callable, because an exception here would fail the test.
    first.on_tick("AAPL", Json::object());
    first.on_connected();
    first.on_disconnected();
    first.on_account("DU1", Json::object());
    first.on_position("DU1", "AAPL", Json::object());
    first.on_pnl_subscription("DU1", Json::object());

    // subscribe is a coroutine and needs an executor to run on. The future's get() holds the test
    // thread until the symbol is registered, and the empty list of the second provider then shows
    // that the two share no registry.
    auto loop = EventLoop::start_thread("record-test");
    asio::co_spawn(loop->executor(), first.subscribe("AAPL"), asio::use_future).get();
    EXPECT_EQ(first.subscribed_symbols(), std::vector<std::string>{"AAPL"});
    EXPECT_TRUE(second.subscribed_symbols().empty());
    loop->close();
}

class LoopBridgeTest : public ProviderTest {
protected:
    // Records the thread on which each qualification runs.
    void watch_qualifications() {
        // Returning the contract unchanged lets the qualification succeed, so the operation under
        // test goes on normally. The lock is needed because this runs on a loop's thread while the
        // test thread reads the list.
        client().set_qualifier([this](const tws::Contract& contract) {
            const std::lock_guard lock(threads_mutex);
            qualify_threads.push_back(std::this_thread::get_id());
            return std::optional<tws::Contract>(contract);
        });
    }

    std::thread::id last_qualify_thread() {
        const std::lock_guard lock(threads_mutex);
        // A default thread id equals that of no running thread, so a comparison with thread_of
        // fails when no qualification has run.
        return qualify_threads.empty() ? std::thread::id() : qualify_threads.back();
    }

    // Blocks until the loop has run the posted task. Called from that loop's own thread it would
    // wait for itself forever.
    std::thread::id thread_of(const std::shared_ptr<EventLoop>& loop) {
        std::promise<std::thread::id> id;
        loop->post([&id] { id.set_value(std::this_thread::get_id()); });
        return id.get_future().get();
    }

    std::mutex threads_mutex;
    std::vector<std::thread::id> qualify_threads;
};

TEST_F(LoopBridgeTest, RunsOnTheCallersLoopUntilAConnectAttemptFixesTheBrokerLoop) {
    auto unbound = std::make_unique<IBKRProvider>(
        providers::IBKRSettings{}, [this] { return make_client(); }, clock);
    watch_qualifications();

    // No loop known: the body runs in place, and the instrument is only registered.
    run(unbound->subscribe("AAPL"));
    EXPECT_EQ(unbound->subscribed_symbols(), std::vector<std::string>{"AAPL"});

    // A connect attempt records its loop first, whether or not it succeeds.
    client().script("connectAsync", Outcome::fail<RuntimeError>("connection refused"));
    // Spawned straight on the broker loop, so that is the loop this attempt records. The scripted
    // error then comes out of the future's get().
    EXPECT_THROW(asio::co_spawn(broker->executor(), unbound->connect(), asio::use_future).get(),
                 RuntimeError);

    // A connect from the caller's loop is carried there: it requests AAPL on the broker loop
    // and resumes its caller on the caller's loop.
    auto resumed_on = std::make_shared<std::thread::id>();
    // The closure is a temporary that lives to the end of this statement. The coroutine reads its
    // captures through it, so run has to wait for the coroutine to finish before it returns.
    run([&]() -> asio::awaitable<void> {
        co_await unbound->connect();
        *resumed_on = std::this_thread::get_id();
    }());
    // AAPL was registered before any connection existed, so the connect itself is what qualifies
    // it.
    EXPECT_EQ(last_qualify_thread(), thread_of(broker));
    EXPECT_EQ(*resumed_on, thread_of(caller));
    // Ends the provider on the loop its operations are bound to, while that loop still runs.
    on_broker([&] { unbound.reset(); });
}

TEST_F(LoopBridgeTest, PostsInOrderAndRunsInPlaceOnTheBrokerLoop) {
    connect();
    watch_qualifications();
    std::vector<std::future<void>> operations;
    // The three operations are started without waiting in between. The symbols are listed in the
    // order of their subscribes, so the order in which the bodies were posted must be kept.
    for (const char* symbol : {"AAPL", "MSFT", "IBM"})
        operations.push_back(start(provider->subscribe(symbol)));
    for (auto& operation : operations) operation.get();
    EXPECT_EQ(provider->subscribed_symbols(), (std::vector<std::string>{"AAPL", "MSFT", "IBM"}));
    EXPECT_EQ(last_qualify_thread(), thread_of(broker));

    // Awaited on the broker loop itself, the body runs before work queued behind the caller.
    std::vector<std::string> order;
    // The task is posted first and the unsubscribe awaited second. If the body were posted as
    // well, it would line up behind the task and the order would read queued, unsubscribed.
    asio::co_spawn(
        broker->executor(),
        [&]() -> asio::awaitable<void> {
            broker->post([&order] { order.push_back("queued"); });
            co_await provider->unsubscribe("IBM");
            order.push_back("unsubscribed");
        },
        asio::use_future)
        .get();
    // An empty task behind the queued one: once it has run, both entries are in the list and it
    // can be read here.
    on_broker([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"unsubscribed", "queued"}));
}

// Covers two origins, an argument the provider refuses itself and a failure inside the client
// call. Both must keep their type and text across the change of loop.
TEST_F(LoopBridgeTest, ErrorsComeBackUnchanged) {
    connect();
    EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe("")), "Symbol must not be empty");
    client().script("qualifyContractsAsync", Outcome::fail<RuntimeError>("socket closed"));
    EXPECT_EQ(failure<RuntimeError>(provider->subscribe("AAPL")), "socket closed");
}

// The start goes on for the text that still holds it; once that is released, the start gives
// up and its request is withdrawn.
TEST_F(LoopBridgeTest, CancellingTheCallerCancelsTheBody) {
    connect();
    auto gate = std::make_shared<Gate>();
    client().script("qualifyContractsAsync", Outcome::wait(gate));
    asio::cancellation_signal signal;
    // Spawned by hand instead of through start, since the cancellation slot has to be bound to the
    // completion token.
    auto operation = asio::co_spawn(caller->executor(), provider->subscribe("AAPL"),
                                    asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));

    // A cancellation signal is not thread-safe, so it is emitted on the loop the operation was
    // spawned on. A coroutine started by co_spawn reacts by default to terminal cancellation
    // alone, hence that type.
    caller->post([&signal] { signal.emit(asio::cancellation_type::terminal); });
    try {
        outcome(operation);
        ADD_FAILURE() << "the operation was not cancelled";
    } catch (const boost::system::system_error& error) {
        EXPECT_TRUE(is_cancellation(error));
    }
    // The caller's wait is over, but AAPL was never released, so the start is still under way and
    // its qualification still waits at the gate.
    on_broker([this] { EXPECT_TRUE(Access::starting(*provider, "AAPL")); });
    EXPECT_EQ(gate->waiting(), 1u);
    run(provider->unsubscribe("AAPL"));
    EXPECT_TRUE(eventually([&] { return gate->waiting() == 0; }));
    // A withdrawn start is not a failure: it leaves no failure record that would refuse the next
    // subscribe, and no display form.
    on_broker([this] {
        EXPECT_FALSE(Access::starting(*provider, "AAPL"));
        EXPECT_FALSE(Access::failed(*provider, "AAPL"));
        EXPECT_EQ(Access::display_forms(*provider), 0u);
    });
    EXPECT_TRUE(client().calls_named("reqMktData").empty());
    EXPECT_TRUE(provider->subscribed_symbols().empty());
}

TEST_F(LoopBridgeTest, AClosedBrokerLoopRefusesAtOnce) {
    connect();
    broker->close();
    // With the loop closed, a posted body would never run and the caller would wait without end.
    // The error has to be raised before the client is reached.
    EXPECT_EQ(failure<RuntimeError>(provider->subscribe("AAPL")), "Event loop is closed");
    EXPECT_TRUE(client().calls_named("qualifyContractsAsync").empty());
    broker = EventLoop::start_thread("ib-teardown");  // where the fixture ends the provider
}

}  // namespace
}  // namespace tickwell::testing
