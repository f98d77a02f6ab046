/*
 * Checks the profit-and-loss subscriptions of accounts, from the request sent to the broker to the
 * report handed to the subscriber. A subscribe normalises the account name, registers it and, when
 * connected, sends one request; accounts registered earlier are requested at connect. Reports are
 * emitted by the fake client on the broker loop, and the tests compare the recorded callback lines
 * and the stored snapshot. Registration decides who is called, while the snapshot is kept even for
 * an account nobody subscribed.
 */
#include "provider_fixture.hpp"

#include "common/errors.hpp"
#include "support/log_capture.hpp"

#include <cmath>
#include <limits>

namespace tickwell::testing {
namespace {

class PnlTest : public ProviderTest {
protected:
    // Takes daily, unrealized, realized, while the payload is written as unrealized, realized,
    // daily: 1.5, 2.5, 3.5 appears as unrealized 2.5, realized 3.5, daily 1.5. It returns after
    // the broker loop has run the emit, so results can be checked at once.
    void report(const std::string& account, double daily, double unrealized, double realized) {
        tws::PnL pnl;
        pnl.account = account;
        pnl.dailyPnL = daily;
        pnl.unrealizedPnL = unrealized;
        pnl.realizedPnL = realized;
        on_broker([&] { client().emit_pnl(pnl); });
    }
};

TEST_F(PnlTest, OneRequestPerNormalisedAccount) {
    connect();
    run(provider->subscribe_pnl(" du123 "));
    // Trimmed and put in upper case, " du123 " is already registered as DU123, so no second
    // request goes out.
    run(provider->subscribe_pnl("DU123"));
    EXPECT_EQ(args_of("reqPnL"), (std::vector<Args>{{"DU123", ""}}));
    EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe_pnl("  ")),
              "Account must not be empty");
    // Releasing a blank or unknown account is a quiet no-op, whereas subscribing a blank one is an
    // error.
    run(provider->unsubscribe_pnl(" "));
    run(provider->unsubscribe_pnl("never"));

    run(provider->unsubscribe_pnl("du123"));
    EXPECT_EQ(args_of("cancelPnL"), (std::vector<Args>{{"DU123", ""}}));
}

// Once the connection names its accounts, any other is refused before anything is
// registered or sent; ALL is passed through.
TEST_F(PnlTest, AnAccountTheConnectionDoesNotManageIsRefusedBeforeAnythingIsSent) {
    client().set_managed_accounts({"DU1"});
    connect();
    EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe_pnl("du9")),
              "Invalid account 'DU9'. Available: DU1");
    run(provider->subscribe_pnl("all"));
    EXPECT_EQ(args_of("reqPnL"), (std::vector<Args>{{"ALL", ""}}));
    // DU9 must be missing here: left in the set, it would be requested at the next connect.
    on_broker(
        [this] { EXPECT_EQ(Access::pnl_accounts(*provider), (std::set<std::string>{"ALL"})); });
}

TEST_F(PnlTest, WhileDisconnectedOnlyRegistersAndForgets) {
    run(provider->subscribe_pnl("DU1"));
    run(provider->subscribe_pnl("DU2"));
    run(provider->unsubscribe_pnl("DU2"));
    EXPECT_TRUE(client().calls().empty());
    // The connect requests what is still registered, so DU2, released beforehand, must not appear.
    run(provider->connect());
    EXPECT_EQ(args_of("reqPnL"), (std::vector<Args>{{"DU1", ""}}));
}

TEST_F(PnlTest, AFailedRequestLeavesTheAccountRegisteredUntilTheNextConnect) {
    connect();
    client().script("reqPnL", Outcome::fail<RuntimeError>("pnl refused"));
    EXPECT_EQ(failure<RuntimeError>(provider->subscribe_pnl("DU1")), "pnl refused");
    // Succeeds without sending anything, because the account is still registered from the failed
    // attempt. The one request counted below is the one that failed.
    run(provider->subscribe_pnl("DU1"));
    EXPECT_EQ(args_of("reqPnL").size(), 1u);
    run(provider->unsubscribe_pnl("DU1"));
    EXPECT_TRUE(args_of("cancelPnL").empty());  // nothing was live
}

TEST_F(PnlTest, AReportReachesTheAccountsSubscriberAndIsKeptAsTheLatest) {
    connect();
    run(provider->subscribe_pnl("DU1"));
    // DU2 is watched through an account subscription instead of a P&L one, and its reports must
    // reach the handler all the same.
    run(provider->subscribe_account("DU2", {}));
    run(provider->subscribe_pnl("ALL"));
    EXPECT_EQ(args_of("reqPnL").back(), (Args{"ALL", ""}));
    clock->set_wall(1'700'000'600.0);

    report("du1", 1.5, 2.5, 3.5);
    report("DU2", 1, 2, 3);
    report("DU3", 4, 5, 6);
    report("ALL", 7, 8, 9);
    report("", 0, 0, 0);
    // Five reports give three lines. DU3 is watched by nobody, so it is stored but not passed on;
    // the report without an account is neither passed on nor stored.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           R"(pnl DU1 {"unrealized":2.5,"realized":3.5,"daily":1.5})",
                           R"(pnl DU2 {"unrealized":2.0,"realized":3.0,"daily":1.0})",
                           R"(pnl ALL {"unrealized":8.0,"realized":9.0,"daily":7.0})",
                       }));
    EXPECT_EQ(compact(*provider->get_pnl_snapshot("du3")),
              R"({"unrealized":5.0,"realized":6.0,"daily":4.0})");
    EXPECT_EQ(provider->get_pnl_snapshot(""), std::nullopt);
    EXPECT_EQ(provider->get_diagnostics()["last_account_ts"], 1'700'000'600.0);

    // Ending the subscription does not clear the latest report, unlike positions, which are
    // forgotten on unsubscribe.
    run(provider->unsubscribe_pnl("DU1"));
    EXPECT_EQ(compact(*provider->get_pnl_snapshot("DU1")),
              R"({"unrealized":2.5,"realized":3.5,"daily":1.5})");
}

TEST_F(PnlTest, ValuesPassUnchangedNotANumberAndInfinitiesIncluded) {
    connect();
    run(provider->subscribe_pnl("DU1"));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    report("DU1", nan, inf, -0.0);
    const auto stored = provider->get_pnl_snapshot("DU1");
    ASSERT_TRUE(stored);
    // NaN is unequal even to itself and -0.0 equals 0.0, so isnan and signbit are needed to tell
    // that the values came through unchanged.
    EXPECT_TRUE(std::isnan((*stored)["daily"].get<double>()));
    EXPECT_EQ((*stored)["unrealized"].get<double>(), inf);
    EXPECT_TRUE(std::signbit((*stored)["realized"].get<double>()));
}

TEST_F(PnlTest, TheSnapshotIsACopy) {
    connect();
    run(provider->subscribe_pnl("DU1"));
    report("DU1", 1, 2, 3);
    // Changes the returned object; a second read must still give the stored daily value of 1.
    auto read = *provider->get_pnl_snapshot("DU1");
    read["daily"] = 42;
    EXPECT_EQ(compact(*provider->get_pnl_snapshot("DU1")),
              R"({"unrealized":2.0,"realized":3.0,"daily":1.0})");
}

TEST_F(PnlTest, AFailingHandlerIsLogged) {
    LogCapture log;
    connect();
    run(provider->subscribe_pnl("DU1"));
    // Set after the subscribe, so the report has to use the handler in place when it arrives. What
    // it throws must end in the log and not cost the stored snapshot.
    provider->on_pnl_subscription = [](const std::string&, Json) { throw RuntimeError("gone"); };
    report("DU1", 1, 2, 3);
    EXPECT_TRUE(log.wait_for("on_pnl_subscription handler raised for DU1"));
    EXPECT_TRUE(provider->get_pnl_snapshot("DU1").has_value());
}

}  // namespace
}  // namespace tickwell::testing
