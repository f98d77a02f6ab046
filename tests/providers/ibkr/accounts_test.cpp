#include "provider_fixture.hpp"

#include "common/errors.hpp"
#include "support/log_capture.hpp"

#include <algorithm>

namespace tickwell::testing {
namespace {

class AccountSubscriptionsTest : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        client().set_managed_accounts({"U1", "U2"});
    }

    void subscribe(const std::string& account, Args fields = {}) {
        run(provider->subscribe_account(
            account, fields.empty() ? providers::FieldList() : providers::FieldList(fields)));
    }

    std::vector<std::string> accounts() {
        auto names = provider->subscribed_accounts();
        std::sort(names.begin(), names.end());
        return names;
    }

    void value_row(const std::string& account, const std::string& tag, const std::string& value) {
        on_broker([&] { client().emit_account_value({account, tag, value, "USD", ""}); });
    }
};

TEST_F(AccountSubscriptionsTest, NamesAreNormalisedAndEmptyOnesRefused) {
    subscribe(" u1 ");
    EXPECT_EQ(accounts(), std::vector<std::string>{"U1"});
    for (const char* blank : {"", "   ", "\u3000"}) {
        EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe_account(blank, {})),
                  "Account must not be empty");
    }
    EXPECT_EQ(accounts(), std::vector<std::string>{"U1"});
    run(provider->unsubscribe_account("never"));
    run(provider->unsubscribe_account(""));
    run(provider->unsubscribe_account("u1"));
    EXPECT_TRUE(accounts().empty());
}

TEST_F(AccountSubscriptionsTest, WhileDisconnectedOnlyRegistersAndConnectRequests) {
    subscribe("U1");
    subscribe("ALL");
    EXPECT_TRUE(client().calls().empty());
    EXPECT_TRUE(lines().empty());

    run(provider->connect());
    EXPECT_EQ(args_of("accountSummaryAsync").size(), 1u);
    EXPECT_EQ(args_of("accountSummaryAsync")[0][0], "All");
    EXPECT_EQ(args_of("reqAccountUpdatesMultiAsync"), (std::vector<Args>{{"U1", ""}, {"U2", ""}}));
}

TEST_F(AccountSubscriptionsTest, AllRequestsTheSummaryAndEveryManagedAccountOncePerConnection) {
    client().set_managed_accounts({"u1", " ", "U2 "});
    connect();
    subscribe("all");
    EXPECT_EQ(accounts(), std::vector<std::string>{"ALL"});
    EXPECT_EQ(args_of("accountSummaryAsync").size(), 1u);
    EXPECT_EQ(args_of("reqAccountUpdatesMultiAsync"), (std::vector<Args>{{"U1", ""}, {"U2", ""}}));

    // A named managed account already streams; ALL again, even after an unsubscribe, asks
    // for nothing more.
    subscribe("U2");
    run(provider->unsubscribe_account("ALL"));
    subscribe("ALL");
    EXPECT_EQ(args_of("accountSummaryAsync").size(), 1u);
    EXPECT_EQ(args_of("reqAccountUpdatesMultiAsync").size(), 2u);
}

// A refused name keeps no registration that no unsubscribe could undo; one that an earlier
// subscribe registered stays, for its holder.
TEST_F(AccountSubscriptionsTest, AnAccountOutsideTheManagedListIsRefusedAndNotKept) {
    connect();
    EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe_account("x9", {{"a"}})),
              "Invalid account 'X9'. Available: U1, U2");
    EXPECT_TRUE(accounts().empty());
    EXPECT_TRUE(args_of("reqAccountUpdatesMultiAsync").empty());

    lose_connection();
    subscribe("X8");  // registered while away, refused at the next connect
    client().set_managed_accounts({"U1", "U2"});
    run(provider->connect());
    EXPECT_EQ(failure<InvalidArgumentError>(provider->subscribe_account("x8", {})),
              "Invalid account 'X8'. Available: U1, U2");
    EXPECT_EQ(accounts(), std::vector<std::string>{"X8"});

    client().set_managed_accounts({});
    subscribe("X9");
    EXPECT_EQ(args_of("reqAccountUpdatesMultiAsync").back(), (Args{"X9", ""}));
}

// An update stream still to be requested on a client's lane that has no room for it refuses
// the subscribe, with the lane bound's own text, before anything is registered or sent. An
// account whose stream runs already needs no room, and other lanes are not held up.
TEST_F(AccountSubscriptionsTest, ALaneWithoutRoomRefusesTheSubscribeBeforeAnythingIsRegistered) {
    const std::string full =
        "Too many requests waiting to be sent to TWS/IB Gateway for this client: at most 256";
    connect();
    run(provider->subscribe_account("U1", {}, 5));
    client().set_lane_refusal(5, full);
    EXPECT_EQ(
        failure<InvalidArgumentError>(provider->subscribe_account("U2", Args{"NetLiquidation"}, 5)),
        full);
    EXPECT_EQ(accounts(), std::vector<std::string>{"U1"});
    EXPECT_EQ(args_of("reqAccountUpdatesMultiAsync"), (std::vector<Args>{{"U1", ""}}));

    run(provider->subscribe_account("U1", Args{"NetLiquidation"}, 5));
    run(provider->subscribe_account("U2", Args{"NetLiquidation"}, 6));
    value_row("U2", "Cushion", "0.5");
    value_row("U2", "NetLiquidation", "7");
    EXPECT_EQ(lines().back(), R"(account U2 {"netliquidation":7.0})");
}

// Requested tags can be let go one by one while the account stays registered; the record of a
// connection loss names only the tags still requested, and with none left every tag is wanted.
TEST_F(AccountSubscriptionsTest, RequestedTagsAreLetGoWithoutTheAccount) {
    connect();
    subscribe("U1", {"NetLiquidation", "junk1", "junk2"});
    run(provider->unsubscribe_account("u1", Args{"JUNK1", "junk2", "never requested"}));
    EXPECT_EQ(accounts(), std::vector<std::string>{"U1"});
    clear_lines();
    lose_connection();
    EXPECT_EQ(lines(),
              (std::vector<std::string>{R"(account U1 {"netliquidation":null})", "disconnected"}));

    run(provider->unsubscribe_account("U1", Args{"netliquidation"}));
    run(provider->connect());
    value_row("U1", "BuyingPower", "5");
    EXPECT_EQ(lines().back(), R"(account U1 {"buyingpower":5.0})");
}

TEST_F(AccountSubscriptionsTest, ARepeatedSubscribeRequestsNoSecondStreamButReplaysAgain) {
    connect();
    subscribe("U1");
    value_row("U1", "NetLiquidation", "100");
    subscribe("U1");
    EXPECT_EQ(args_of("reqAccountUpdatesMultiAsync").size(), 1u);
    EXPECT_EQ(lines(), (std::vector<std::string>{R"(account U1 {"netliquidation":100.0})",
                                                 R"(account U1 {"netliquidation":100.0})"}));
}

// The update stream is never cancelled, so an unsubscribe keeps its mark: subscribing again
// replays the cache but starts no second stream, and every row still arrives once.
TEST_F(AccountSubscriptionsTest, SubscribingAgainAfterAnUnsubscribeStartsNoSecondStream) {
    connect();
    subscribe("U1");
    value_row("U1", "NetLiquidation", "100");
    run(provider->unsubscribe_account("U1"));
    EXPECT_EQ(provider->get_account_snapshot("U1"), std::nullopt);
    clear_lines();

    subscribe("U1");
    EXPECT_EQ(args_of("reqAccountUpdatesMultiAsync").size(), 1u);
    value_row("U1", "NetLiquidation", "101");
    EXPECT_EQ(lines(), (std::vector<std::string>{R"(account U1 {"netliquidation":100.0})",
                                                 R"(account U1 {"netliquidation":101.0})"}));
}

TEST_F(AccountSubscriptionsTest, AFailedUpdateStreamIsRequestedAgainLater) {
    LogCapture log;
    connect();
    client().script("reqAccountUpdatesMultiAsync",
                    Outcome::fail<RuntimeError>("account updates refused"));
    subscribe("U1");
    EXPECT_TRUE(
        log.wait_for("Account updates subscription failed for U1: account updates refused"));
    on_broker([] {});  // the failure has been handled
    subscribe("U1");
    EXPECT_EQ(args_of("reqAccountUpdatesMultiAsync").size(), 2u);
}

TEST_F(AccountSubscriptionsTest, AFailedSummaryFailsTheSubscribeAndIsTriedAgain) {
    connect();
    client().script("accountSummaryAsync", Outcome::fail<RuntimeError>("summary refused"));
    EXPECT_EQ(failure<RuntimeError>(provider->subscribe_account("ALL", {})), "summary refused");
    EXPECT_EQ(accounts(), std::vector<std::string>{"ALL"});  // the caller lets go of it
    subscribe("ALL");
    EXPECT_EQ(args_of("accountSummaryAsync").size(), 2u);
}

// A summary request that completes only after its connection ended does not count for the
// next connection.
TEST_F(AccountSubscriptionsTest, ASummaryOfAnEndedConnectionIsRequestedAgainAtReconnect) {
    connect();
    auto gate = std::make_shared<Gate>();
    client().script("accountSummaryAsync", Outcome::wait(gate));
    auto subscribing = start(provider->subscribe_account("ALL", {}));
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    on_broker([&] {
        gate->release();
        client().simulate_disconnect();
    });
    subscribing.get();

    run(provider->connect());
    EXPECT_EQ(args_of("accountSummaryAsync").size(), 1u);  // on the new client
}

}  // namespace
}  // namespace tickwell::testing
