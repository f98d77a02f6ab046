#include "provider_fixture.hpp"

#include "common/errors.hpp"

namespace tickwell::testing {
namespace {

class MarketDataTest : public ProviderTest {
protected:
    // Starts a subscribe on a connected provider and returns once it waits for its
    // qualification, which goes on when the gate opens.
    std::future<void> subscribe_held_in_qualification(const char* symbol) {
        connect();
        client().script("qualifyContractsAsync", Outcome::wait(gate));
        auto subscribing = start(provider->subscribe(symbol));
        EXPECT_TRUE(eventually([&] { return gate->waiting() == 1; }));
        return subscribing;
    }

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    void refuse_qualification() {
        client().set_qualifier([](const tws::Contract&) { return std::optional<tws::Contract>(); });
    }
};

TEST_F(MarketDataTest, OneStreamPerInstrumentWhateverTextNamesIt) {
    connect();
    run(provider->subscribe("AAPL"));
    run(provider->subscribe(" aapl:stock ", std::vector<std::string>{"bid"}));

    EXPECT_EQ(args_of("qualifyContractsAsync"), (std::vector<Args>{{"STK AAPL SMART USD"}}));
    EXPECT_EQ(args_of("reqMktData"),
              (std::vector<Args>{{"STK AAPL SMART USD (conId 1000)", "233", "false", "false"}}));
    EXPECT_TRUE(args_of("reqMktDepth").empty());
    EXPECT_EQ(provider->subscribed_symbols(), std::vector<std::string>{" aapl:stock "});
}

TEST_F(MarketDataTest, WhileDisconnectedInstrumentsAreOnlyRegistered) {
    run(provider->subscribe("MSFT"));
    run(provider->subscribe("AAPL"));
    run(provider->subscribe("msft:stock"));
    EXPECT_EQ(provider->subscribed_symbols(), (std::vector<std::string>{"msft:stock", "AAPL"}));
    EXPECT_EQ(provider->get_snapshot("MSFT"), std::nullopt);
    EXPECT_EQ(provider->get_snapshot("AAPL:call:abc:20240119"), std::nullopt);

    run(provider->unsubscribe("AAPL"));
    run(provider->unsubscribe("NEVER"));
    run(provider->unsubscribe("::"));
    EXPECT_EQ(provider->subscribed_symbols(), std::vector<std::string>{"msft:stock"});
    EXPECT_TRUE(client().calls().empty());
}

TEST_F(MarketDataTest, AFailedStartIsRefusedAgainForACoolDown) {
    connect();
    refuse_qualification();
    EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe("XYZ")),
              "IBKR could not qualify contract for 'XYZ'");
    EXPECT_TRUE(provider->subscribed_symbols().empty());

    clock->advance(0.125);
    client().set_qualifier({});
    EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe("xyz:stock")),
              "IBKR could not qualify contract for 'XYZ'");
    EXPECT_EQ(client().calls_named("qualifyContractsAsync").size(), 1u);

    clock->advance(0.125);
    run(provider->subscribe("XYZ"));
    EXPECT_EQ(client().calls_named("reqMktData").size(), 1u);
    on_broker([this] { EXPECT_FALSE(Access::failed(*provider, "XYZ")); });

    // Whatever its kind, the first error's text is what a repeat gets.
    client().script("qualifyContractsAsync", Outcome::fail<RuntimeError>("socket closed"));
    EXPECT_EQ(failure<RuntimeError>(provider->subscribe("IBM")), "socket closed");
    EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe("IBM")), "socket closed");
}

TEST_F(MarketDataTest, ADatedFutureFallsBackToItsMonth) {
    connect();
    client().set_qualifier([](const tws::Contract& contract) -> std::optional<tws::Contract> {
        if (contract.lastTradeDateOrContractMonth.size() == 8) return std::nullopt;
        tws::Contract qualified = contract;
        qualified.lastTradeDateOrContractMonth = "20250321";
        qualified.conId = 7;
        return qualified;
    });
    run(provider->subscribe("ES:future:20250321"));
    EXPECT_EQ(args_of("qualifyContractsAsync"),
              (std::vector<Args>{{"FUT ES 20250321 CME USD"}, {"FUT ES 202503 CME"}}));
    EXPECT_EQ(args_of("reqMktData").at(0).at(0), "FUT ES 20250321 CME (conId 7)");

    client().clear_calls();
    refuse_qualification();
    EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe("ES:future:202506")),
              "IBKR could not qualify contract for 'ES:future:202506'");
    EXPECT_EQ(args_of("qualifyContractsAsync"), (std::vector<Args>{{"FUT ES 202506 CME USD"}}));
}

TEST_F(MarketDataTest, CryptoGetsOneRowOfDepthAndTheTopOfBook) {
    connect();
    run(provider->subscribe("BTC:crypto"));
    EXPECT_EQ(args_of("reqMktDepth"),
              (std::vector<Args>{{"CRYPTO BTC PAXOS USD (conId 1000)", "1", "false"}}));
    EXPECT_EQ(args_of("reqMktData"),
              (std::vector<Args>{{"CRYPTO BTC PAXOS USD (conId 1000)", "", "false", "false"}}));
    client().clear_calls();
    run(provider->unsubscribe("BTC:crypto"));
    EXPECT_EQ(call_names(), (std::vector<std::string>{"cancelMktDepth", "cancelMktData"}));

    // Without depth the top of book alone streams.
    client().script("reqMktDepth", Outcome::fail<RuntimeError>("no depth permission"));
    run(provider->subscribe("ETH:crypto"));
    on_broker([this] {
        const auto tickers = Access::tickers(*provider, "ETH:CRYPTO:PAXOS");
        ASSERT_EQ(tickers.size(), 2u);
        EXPECT_EQ(tickers[0], nullptr);
        EXPECT_NE(tickers[1], nullptr);
    });
    client().clear_calls();
    run(provider->unsubscribe("ETH:crypto"));
    EXPECT_EQ(call_names(), std::vector<std::string>{"cancelMktData"});
}

TEST_F(MarketDataTest, ACryptoStartThatFailsCancelsItsDepthStream) {
    connect();
    client().script("reqMktData", Outcome::fail<RuntimeError>("pacing violation"));
    EXPECT_EQ(failure<RuntimeError>(provider->subscribe("BTC:crypto")), "pacing violation");
    EXPECT_EQ(call_names(), (std::vector<std::string>{"qualifyContractsAsync", "reqMktDepth",
                                                      "reqMktData", "cancelMktDepth"}));
    on_broker([this] { EXPECT_FALSE(Access::registered(*provider, "BTC:CRYPTO:PAXOS")); });
}

struct JoinCase {
    const char* name;
    bool at_connect;  // the start under way is the request at connect, not a subscribe's
    bool fails;
};

void PrintTo(const JoinCase& join, std::ostream* out) { *out << join.name; }

class JoinedStartTest : public MarketDataTest, public ::testing::WithParamInterface<JoinCase> {
protected:
    std::string error_text(std::future<void>& operation) {
        try {
            outcome(operation);
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }
};

// A subscribe that finds its instrument being started, by another subscribe or by the
// request at connect for a registered instrument, waits for that start and shares its
// outcome; its text holds the instrument until it is released, whatever the outcome. Only a
// start that a subscribe began counts as pending.
TEST_P(JoinedStartTest, ASubscribeDuringAStartSharesItsOutcome) {
    const JoinCase c = GetParam();
    std::future<void> first;
    if (c.at_connect) {
        run(provider->subscribe("AAPL"));
        client().script("qualifyContractsAsync", Outcome::wait(gate));
        first = start(provider->connect());
    } else {
        connect();
        client().script("qualifyContractsAsync", Outcome::wait(gate));
        first = start(provider->subscribe("AAPL"));
    }
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    auto joined = start(provider->subscribe("aapl:stock"));
    ASSERT_TRUE(eventually([&] {
        return on_broker(
            [this] { return Access::display_form(*provider, "AAPL") == "aapl:stock"; });
    }));
    EXPECT_EQ(provider->get_diagnostics()["pending_symbol_subscriptions"], c.at_connect ? 0 : 1);

    if (c.fails) {
        gate->fail(std::make_exception_ptr(RuntimeError("no security definition")));
    } else {
        gate->release();
    }
    const bool first_fails = c.fails && !c.at_connect;
    EXPECT_EQ(error_text(first), first_fails ? "no security definition" : "");
    EXPECT_EQ(error_text(joined), c.fails ? "no security definition" : "");
    EXPECT_EQ(client().calls_named("qualifyContractsAsync").size(), 1u);
    EXPECT_EQ(client().calls_named("reqMktData").size(), c.fails ? 0u : 1u);
    EXPECT_EQ(provider->get_diagnostics()["pending_symbol_subscriptions"], 0);

    // Streaming, the instrument ends when AAPL lets it go, unless the joined subscribe still
    // holds it as aapl:stock; a caller lets go of what failed.
    clock->advance(1.0);
    if (c.fails) run(provider->unsubscribe("aapl:stock"));
    run(provider->subscribe("AAPL"));
    run(provider->unsubscribe("AAPL"));
    EXPECT_EQ(client().calls_named("cancelMktData").size(), c.fails ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Joins, JoinedStartTest,
                         ::testing::Values(JoinCase{"SubscribesStartFails", false, true},
                                           JoinCase{"SubscribesStartSucceeds", false, false},
                                           JoinCase{"RequestAtConnectFails", true, true},
                                           JoinCase{"RequestAtConnectSucceeds", true, false}),
                         [](const ::testing::TestParamInfo<JoinCase>& join) {
                             return std::string(join.param.name);
                         });

TEST_F(MarketDataTest, AnUnsubscribeDuringQualificationLeavesNoStream) {
    auto subscribing = subscribe_held_in_qualification("AAPL");
    run(provider->unsubscribe("AAPL"));

    gate->release();
    subscribing.get();
    EXPECT_TRUE(client().calls_named("reqMktData").empty());
    EXPECT_TRUE(provider->subscribed_symbols().empty());
    on_broker([this] { EXPECT_FALSE(Access::starting(*provider, "AAPL")); });
}

TEST_F(MarketDataTest, AStartCutOffByAConnectionLossLeavesTheInstrumentRegistered) {
    auto subscribing = subscribe_held_in_qualification("AAPL");
    const auto lost_client = clients.back();
    lose_connection();

    subscribing.get();
    EXPECT_TRUE(lost_client->calls_named("reqMktData").empty());
    EXPECT_EQ(provider->subscribed_symbols(), std::vector<std::string>{"AAPL"});
    on_broker([this] {
        EXPECT_TRUE(Access::tickers(*provider, "AAPL").empty());  // for the next connect
        EXPECT_FALSE(Access::failed(*provider, "AAPL"));
    });
}

TEST_F(MarketDataTest, AnInstrumentWhoseRequestAtConnectFailedStartsWhenSubscribedAgain) {
    run(provider->subscribe("AAPL"));
    client().script("qualifyContractsAsync", Outcome::fail<RuntimeError>("no security definition"));
    connect();
    run(provider->subscribe("AAPL"));
    EXPECT_EQ(client().calls_named("reqMktData").size(), 1u);
    run(provider->subscribe("AAPL"));
    EXPECT_EQ(client().calls_named("reqMktData").size(), 1u);
}

TEST_F(MarketDataTest, TheStreamEndsWhenTheLastTextThatHoldsItIsReleased) {
    connect();
    run(provider->subscribe("AAPL"));
    run(provider->subscribe("aapl:stock"));
    run(provider->subscribe("MSFT"));

    run(provider->unsubscribe("AAPL:STOCK"));  // the display form, named in another case
    run(provider->unsubscribe("AAPL:call:150:20240119"));  // held by nobody
    EXPECT_TRUE(client().calls_named("cancelMktData").empty());
    EXPECT_EQ(provider->subscribed_symbols(), (std::vector<std::string>{"AAPL", "MSFT"}));

    run(provider->unsubscribe("aapl"));
    EXPECT_EQ(client().calls_named("cancelMktData").size(), 1u);
    EXPECT_EQ(provider->subscribed_symbols(), std::vector<std::string>{"MSFT"});
}

// A text holds its instrument from its subscribe until it is released, whatever the
// subscribe's outcome: the caller lets go of every text it subscribed.
TEST_F(MarketDataTest, AFailedSubscribeHoldsItsTextUntilReleased) {
    connect();
    refuse_qualification();
    EXPECT_THROW(run(provider->subscribe("XYZ")), InvalidArgumentError);
    clock->advance(0.25);
    client().set_qualifier({});
    run(provider->subscribe("XYZ:stock"));
    run(provider->unsubscribe("XYZ:stock"));
    EXPECT_TRUE(client().calls_named("cancelMktData").empty());
    run(provider->unsubscribe("xyz"));
    EXPECT_EQ(client().calls_named("cancelMktData").size(), 1u);
    EXPECT_TRUE(provider->subscribed_symbols().empty());
}

// An unsubscribe keeps a failure record for the rest of its cool-down: the refused symbol is
// not asked for again at once, even by a caller that let go of it in between.
TEST_F(MarketDataTest, AnUnsubscribeKeepsTheCoolDownOfAFailure) {
    connect();
    refuse_qualification();
    EXPECT_THROW(run(provider->subscribe("XYZ")), InvalidArgumentError);
    run(provider->unsubscribe("XYZ"));
    EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe("xyz")),
              "IBKR could not qualify contract for 'XYZ'");
    EXPECT_EQ(client().calls_named("qualifyContractsAsync").size(), 1u);
    run(provider->unsubscribe("xyz"));
    clock->advance(0.25);
    run(provider->unsubscribe("XYZ"));
    EXPECT_EQ(provider->get_diagnostics()["failed_symbol_subscriptions"], 0);
    on_broker([this] { EXPECT_EQ(Access::display_forms(*provider), 0u); });
}

// A failure record serves its cool-down and nothing after it: records whose cool-down has
// passed go when the next failure is recorded, with the display forms that only they kept.
// So a flood of distinct bad symbols leaves no growth, while a registered instrument keeps its
// display form.
TEST_F(MarketDataTest, FailuresPastTheirCoolDownLeaveNothingBehind) {
    run(provider->subscribe("aapl:stock"));  // registered; its request at connect fails
    client().script("qualifyContractsAsync", Outcome::fail<RuntimeError>("no answer"));
    connect();
    client().script("qualifyContractsAsync", Outcome::fail<RuntimeError>("no answer"));
    EXPECT_THROW(run(provider->subscribe("AAPL")), RuntimeError);

    refuse_qualification();
    for (int i = 0; i < 100; ++i) {
        clock->advance(0.25);
        const std::string bad = "BAD" + std::to_string(i);
        EXPECT_THROW(run(provider->subscribe(bad)), InvalidArgumentError);
        run(provider->unsubscribe(bad));  // as its caller lets go of it
    }
    EXPECT_EQ(provider->get_diagnostics()["failed_symbol_subscriptions"], 1);
    on_broker([this] {
        EXPECT_TRUE(Access::failed(*provider, "BAD99"));
        EXPECT_EQ(Access::display_forms(*provider), 2u);  // BAD99's and AAPL's
    });
    EXPECT_EQ(provider->subscribed_symbols(), std::vector<std::string>{"AAPL"});
}

}  // namespace
}  // namespace tickwell::testing
