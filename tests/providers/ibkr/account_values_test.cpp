/*
 * Follows account summary rows from the fake client through the provider to on_account, the
 * snapshots and the log. A row is normalised and cached by account, then handed to that account's
 * subscribers and, combined with the other accounts, to those of ALL. Requested fields narrow what
 * is handed out but not what is cached, so a later subscribe can replay values that arrived before
 * it.
 */
#include "provider_fixture.hpp"

#include "common/errors.hpp"
#include "support/log_capture.hpp"

namespace tickwell::testing {
namespace {

using Fields = std::vector<std::string>;

// Each test starts connected, so a subscribe replays the cache at once.
class AccountValuesTest : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        // While connected, a subscribe to an account outside a non-empty managed list is refused,
        // so both accounts used here are on it.
        client().set_managed_accounts({"U1", "U2"});
        connect();
    }

    void subscribe(const std::string& account, Fields fields = {}) {
        // No fields means a default FieldList, which leaves an earlier narrowing in place.
        run(provider->subscribe_account(
            account, fields.empty() ? providers::FieldList() : providers::FieldList(fields)));
    }

    // Rows as the account summary reports them.
    void rows(const std::vector<tws::AccountValue>& values) {
        // One task on the broker loop emits the whole batch, so the rows are handled in the order
        // given.
        on_broker([&] {
            for (const auto& value : values) client().emit_account_summary(value);
        });
    }
};

tws::AccountValue row(std::string account, std::string tag, std::string value) {
    return {std::move(account), std::move(tag), std::move(value), "USD", ""};
}

TEST_F(AccountValuesTest, ARowReachesItsAccountNormalisedAndCoerced) {
    subscribe("U1");
    clear_lines();
    // A fixed wall clock lets the diagnostics timestamp be compared exactly.
    clock->set_wall(1'700'000'500.0);
    rows({row(" u1 ", "NetLiquidation", "1,234.50"), row("U1", "AccountType", "INDIVIDUAL"),
          row("U2", "NetLiquidation", "10"), row("U1", "", "7")});

    // Only the first two rows give a line: nobody subscribed to U2, and the last row has a blank
    // tag.
    EXPECT_EQ(lines(), (Fields{R"(account U1 {"netliquidation":1234.5})",
                               R"(account U1 {"accounttype":"INDIVIDUAL"})"}));
    EXPECT_EQ(compact(*provider->get_account_snapshot(" u1 ")),
              R"({"netliquidation":1234.5,"accounttype":"INDIVIDUAL"})");
    // A row for U2 did arrive, but a snapshot is given only for a subscribed account.
    EXPECT_EQ(provider->get_account_snapshot("U2"), std::nullopt);
    EXPECT_EQ(provider->get_diagnostics()["last_account_ts"], 1'700'000'500.0);
}

TEST_F(AccountValuesTest, RequestedFieldsFilterWhatANameIsHanded) {
    subscribe("U1", {"BuyingPower"});
    rows({row("U1", "NetLiquidation", "100")});
    EXPECT_TRUE(lines().empty());
    // The snapshot obeys the requested fields too, and no BuyingPower has arrived yet.
    EXPECT_EQ(provider->get_account_snapshot("U1"), std::nullopt);

    // Subscribing without fields keeps the narrowed set; naming another field widens it.
    subscribe("U1");
    rows({row("U1", "Cushion", "0.5"), row("U1", "BuyingPower", "20")});
    EXPECT_EQ(lines(), (Fields{R"(account U1 {"buyingpower":20.0})"}));
    subscribe("U1", {"Cushion"});
    rows({row("U1", "Cushion", "0.6")});
    // Only the last line is checked because the widening subscribe first replays the cached
    // values.
    EXPECT_EQ(lines().back(), R"(account U1 {"cushion":0.6})");
}

TEST_F(AccountValuesTest, AllSumsMoneyTagsAndTakesTheFirstAccountsValueOfOthers) {
    subscribe("all");
    clear_lines();
    rows({row("U1", "NetLiquidation", "100"), row("U2", "NetLiquidation", "50.5"),
          row("U1", "AccountType", "INDIVIDUAL"), row("U2", "AccountType", "IRA"),
          row("U2", "Leverage", "2"), row("U1", "Leverage", "1"), row("U1", "BuyingPower", "n/a"),
          row("U2", "BuyingPower", "n/a either")});
    // Each row gives one line with its own tag, recomputed over both accounts even if the result
    // is the same: 100, then 100 + 50.5 = 150.5. Leverage moves from U2's 2.0 to U1's 1.0 once U1
    // has a value.
    EXPECT_EQ(lines(), (Fields{
                           R"(account ALL {"netliquidation":100.0})",
                           R"(account ALL {"netliquidation":150.5})",
                           R"(account ALL {"accounttype":"INDIVIDUAL"})",
                           R"(account ALL {"accounttype":"INDIVIDUAL"})",
                           R"(account ALL {"leverage":2.0})",
                           R"(account ALL {"leverage":1.0})",  // U1 reported first
                           R"(account ALL {"buyingpower":"n/a"})",
                           R"(account ALL {"buyingpower":"n/a"})",
                       }));

    // A row of the account ALL itself goes to ALL as it is, without an aggregate.
    clear_lines();
    rows({row("ALL", "Cushion", "0.9")});
    EXPECT_EQ(lines(), Fields{R"(account ALL {"cushion":0.9})"});
}

TEST_F(AccountValuesTest, AllWithRequestedFieldsIgnoresOtherTags) {
    subscribe("ALL", {"NetLiquidation"});
    clear_lines();
    rows({row("U1", "Cushion", "0.5"), row("U1", "NetLiquidation", "5")});
    EXPECT_EQ(lines(), Fields{R"(account ALL {"netliquidation":5.0})"});
}

TEST_F(AccountValuesTest, AConnectedSubscribeEndsWithOneReplayOfTheCache) {
    // Nobody is subscribed yet, so these rows produce no lines but are cached.
    rows({row("U1", "NetLiquidation", "100"), row("U1", "Cushion", "0.2"),
          row("U2", "NetLiquidation", "50"), row("ALL", "Cushion", "0.9")});
    subscribe("U1", {"cushion", "nothing"});
    subscribe("U2", {"nothing"});
    subscribe("ALL");
    subscribe("U1");
    // U2 gets no line because none of its cached fields was requested. ALL sums 100 + 50 = 150,
    // and its own cushion of 0.9 takes precedence over U1's 0.2. The last subscribe names no
    // fields, so U1 stays narrowed to cushion.
    EXPECT_EQ(lines(), (Fields{
                           R"(account U1 {"cushion":0.2})",
                           R"(account ALL {"netliquidation":150.0,"cushion":0.9})",
                           R"(account U1 {"cushion":0.2})",
                       }));
    EXPECT_EQ(compact(*provider->get_account_snapshot("ALL")),
              R"({"netliquidation":150.0,"cushion":0.9})");
}

TEST_F(AccountValuesTest, NothingCachedMeansNoReplay) {
    subscribe("U1");
    subscribe("ALL");
    // An empty cache gives no line at all, not one with an empty object.
    EXPECT_TRUE(lines().empty());
}

TEST_F(AccountValuesTest, AFailingCallbackIsLoggedAndTheValueKept) {
    LogCapture log;
    subscribe("U1");
    subscribe("ALL");
    provider->on_account = [this](const std::string& account, Json fields) {
        if (account == "U1") throw RuntimeError("sheet closed");
        record("account " + account, fields);
    };
    rows({row("U1", "NetLiquidation", "100")});
    EXPECT_TRUE(log.wait_for("on_account error for U1: sheet closed"));
    // The exception for U1 does not keep the same row from reaching ALL.
    EXPECT_EQ(lines(), Fields{R"(account ALL {"netliquidation":100.0})"});
    EXPECT_EQ(compact(*provider->get_account_snapshot("U1")), R"({"netliquidation":100.0})");

    // From here every callback throws. The log text tells a live aggregate from a replay, and the
    // subscribes below still complete because a failing replay is only logged.
    provider->on_account = [](const std::string&, Json) { throw RuntimeError("sheet closed"); };
    rows({row("U1", "Cushion", "0.1")});
    EXPECT_TRUE(log.wait_for("on_account error for ALL (aggregated): sheet closed"));
    subscribe("u1");
    EXPECT_TRUE(log.wait_for("on_account error for U1 (cached emit): sheet closed"));
    subscribe("all");
    EXPECT_TRUE(log.wait_for("on_account error for ALL (cached emit): sheet closed"));
}

}  // namespace
}  // namespace tickwell::testing
