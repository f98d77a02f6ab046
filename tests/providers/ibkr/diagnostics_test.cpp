/*
 * Checks the diagnostics report of a provider: when the last events of each kind came, how old
 * they are, and how many symbol starts have failed or are pending. The tests move a manual clock,
 * emit broker events on the broker's loop and hold a scripted request open, then read the report
 * after each step.
 */
#include "provider_fixture.hpp"

#include "common/errors.hpp"
#include "tws/error_codes.hpp"

namespace tickwell::testing {
namespace {

class DiagnosticsTest : public ProviderTest {};

// Without any event the times and ages are null, not zero, while the counts are 0. Comparing the
// whole text also catches a key that is added or missing.
TEST_F(DiagnosticsTest, AFreshProviderKnowsNothing) {
    EXPECT_EQ(compact(provider->get_diagnostics()),
              R"({"last_tick_ts":null,"last_account_ts":null,"last_position_ts":null,)"
              R"("last_ib_error_ts":null,"last_tick_age_seconds":null,)"
              R"("last_account_age_seconds":null,"last_position_age_seconds":null,)"
              R"("last_ib_error_age_seconds":null,"failed_symbol_subscriptions":0,)"
              R"("pending_symbol_subscriptions":0})");
}

// Ages round the exact binary difference to one decimal, halfway cases to the even tenth,
// and never go below zero.
TEST_F(DiagnosticsTest, AgesAreRoundedToATenthAndNeverNegative) {
    connect();
    const double stamp = 1'700'000'000.0;
    clock->set_wall(stamp);
    // A notice that a connection is OK still sets last_ib_error_ts.
    on_broker([this] {
        client().emit_error(-1, tws::error_code::MARKET_DATA_FARM_OK,
                            "Market data farm connection is OK");
    });
    struct Case {
        double now;
        double age;
    };
    // 0.25 and 0.75 are exact in binary, so they are true halfway cases: 0.25 goes down to 0.2 and
    // 0.75 up to 0.8. A clock set back five seconds gives 0.0.
    const std::vector<Case> cases = {
        {stamp + 12.34, 12.3}, {stamp + 12.36, 12.4}, {stamp + 0.25, 0.2},
        {stamp + 0.75, 0.8},   {stamp, 0.0},          {stamp - 5.0, 0.0},
    };
    for (const auto& c : cases) {
        clock->set_wall(c.now);
        const Json report = provider->get_diagnostics();
        EXPECT_EQ(report["last_ib_error_ts"], stamp);
        EXPECT_EQ(report["last_ib_error_age_seconds"], c.age) << c.now - stamp;
        EXPECT_TRUE(report["last_tick_age_seconds"].is_null());
    }
}

TEST_F(DiagnosticsTest, CountsFailedAndPendingStartsAndKeepsTimesAcrossALoss) {
    connect();
    // Finding no contract makes the start of XYZ fail, which is the one failure counted below.
    client().set_qualifier([](const tws::Contract&) { return std::optional<tws::Contract>(); });
    EXPECT_THROW(run(provider->subscribe("XYZ")), InvalidArgumentError);
    clock->advance(1.0);  // past its cool-down, the failure still counts
    client().set_qualifier({});
    // Holds the qualification of AAPL open, so its start stays pending while the report is read.
    auto gate = std::make_shared<Gate>();
    client().script("qualifyContractsAsync", Outcome::wait(gate));
    auto pending = start(provider->subscribe("AAPL"));
    // Without this wait the report could be read before the start got that far.
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    on_broker([this] { client().emit_position({"U9", tws::Stock("IBM"), 1, 1}); });

    Json report = provider->get_diagnostics();
    EXPECT_EQ(report["failed_symbol_subscriptions"], 1);
    EXPECT_EQ(report["pending_symbol_subscriptions"], 1);
    const Json stamped = report["last_position_ts"];
    EXPECT_FALSE(stamped.is_null());

    lose_connection();
    // The gate is never opened here: the loss itself must end the start, and without an error, as
    // get() would rethrow it.
    pending.get();
    clock->advance(2.0);
    report = provider->get_diagnostics();
    EXPECT_EQ(report["pending_symbol_subscriptions"], 0);
    EXPECT_EQ(report["last_position_ts"], stamped);
    EXPECT_EQ(report["last_position_age_seconds"], 2.0);

    // Unsubscribing clears the recorded failure, although XYZ never started.
    run(provider->unsubscribe("XYZ"));
    EXPECT_EQ(provider->get_diagnostics()["failed_symbol_subscriptions"], 0);
}

}  // namespace
}  // namespace tickwell::testing
