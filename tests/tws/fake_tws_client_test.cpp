/*
 * Checks the fake broker client that tests script by method name: a queued outcome makes a call
 * fail or wait on a gate, and calls are logged with their arguments as text. Each test drives its
 * coroutines on one thread through `run`, so the order of posted work decides the order of the
 * results.
 */
#include "support/fake_tws_client.hpp"
#include "common/errors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

namespace tickwell::testing {
namespace {

namespace asio = boost::asio;
using tws::Contract;

// Runs `body` on a fresh io_context until everything it started has finished.
template <class F>
void run(F body) {
    asio::io_context context;
    std::exception_ptr error;
    // The coroutine uses the captures of `body` through the lambda object, which as a by-value
    // parameter lives until this function returns.
    asio::co_spawn(context, body(), [&](std::exception_ptr e) { error = e; });
    context.run();
    // Rethrown only after the context has run dry, so coroutines spawned by the body get to finish
    // first.
    if (error) std::rethrow_exception(error);
}

TEST(FakeTwsClient, ScriptedOutcomesCallLogAndSharedTickers) {
    auto fake = FakeTwsClient::create();
    // A scripted failure is used up by one call: the first connectAsync below is refused and the
    // second goes through. The same holds for reqMktDepth.
    fake->script("connectAsync", Outcome::fail<RuntimeError>("refused"));
    fake->script("reqMktDepth", Outcome::fail<RuntimeError>("no depth"));
    fake->set_qualifier([](const Contract& c) -> std::optional<Contract> {
        if (c.symbol == "NONE") return std::nullopt;
        Contract q = c;
        q.conId = 7;
        return q;
    });
    const std::string host = "127.0.0.1";
    run([&]() -> asio::awaitable<void> {
        bool refused = false;
        try {
            co_await fake->connectAsync(host, 7496, 1);
        } catch (const RuntimeError&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
        co_await fake->connectAsync(host, 7496, 1);
        auto aapl = std::make_shared<Contract>(tws::Stock("AAPL", "SMART", "USD"));
        auto none = std::make_shared<Contract>(tws::Stock("NONE", "SMART", "USD"));
        std::vector<tws::ContractPtr> candidates{aapl, none};
        // The result keeps the order of the candidates, with null for the one the qualifier
        // rejects. The conId is written into the passed object itself, so `aapl` has 7 afterwards.
        const auto result = co_await fake->qualifyContractsAsync(candidates);
        EXPECT_EQ(result, (std::vector<tws::ContractPtr>{aapl, nullptr}));
        EXPECT_EQ(aapl->conId, 7);
        EXPECT_THROW(fake->reqMktDepth(aapl, 1), RuntimeError);
        auto ticker = fake->reqMktData(aapl, "233");
        EXPECT_EQ(fake->reqMktDepth(aapl, 1), ticker);
        EXPECT_EQ(fake->ticker_for(aapl), ticker);
        EXPECT_EQ(fake->tickerForReqId(1), ticker);
    });
    EXPECT_EQ(fake->calls_named("connectAsync").size(), 2u);
    // The call named three arguments; "10" and "true" are the logged defaults of the other two.
    EXPECT_EQ(fake->calls_named("connectAsync")[1].args,
              (std::vector<std::string>{"127.0.0.1", "7496", "1", "10", "true"}));
    EXPECT_EQ(fake->calls_named("reqMktData").at(0).args,
              (std::vector<std::string>{"STK AAPL SMART USD (conId 7)", "233", "false", "false"}));
}

TEST(FakeTwsClient, WaitingCallsGoOnWhenReleasedAndFailOnDisconnect) {
    auto fake = FakeTwsClient::create();
    auto gate = std::make_shared<Gate>();
    auto stuck = std::make_shared<Gate>();
    // The first gate is released below. The second never is, so only the disconnect can end the
    // positions call.
    fake->script("accountSummaryAsync", Outcome::wait(gate));
    fake->script("reqPositionsAsync", Outcome::wait(stuck));
    int disconnects = 0;
    fake->disconnectedEvent.connect([&] { ++disconnects; });
    std::vector<std::string> steps;
    const std::string host = "127.0.0.1";
    run([&]() -> asio::awaitable<void> {
        co_await fake->connectAsync(host, 7496, 1);
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                co_await fake->accountSummaryAsync();
                steps.push_back("summary done");
            },
            asio::detached);
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                try {
                    co_await fake->reqPositionsAsync();
                } catch (const RuntimeError&) {
                    steps.push_back("positions failed");
                }
            },
            asio::detached);
        // Queued behind both coroutines, so the summary call is already at its gate when this
        // runs. The executor is copied because it lives in the frame of the body, which may have
        // ended by then.
        asio::post(executor, [&, executor] {
            EXPECT_EQ(gate->waiting(), 1u);
            steps.push_back("release");
            gate->release();
            // Posting the disconnect lets the released summary coroutine have its turn first,
            // which gives the order checked at the end.
            asio::post(executor, [&] { fake->simulate_disconnect(); });
        });
        co_return;
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"release", "summary done", "positions failed"}));
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(fake->isConnected());
}

}  // namespace
}  // namespace tickwell::testing
