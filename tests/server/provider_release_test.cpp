#include "hold_book_test_access.hpp"
#include "providers/ibkr/provider_fixture.hpp"
#include "server/tickwell_server.hpp"
#include "serving_thread.hpp"
#include "support/temp_folder.hpp"
#include "support/ws_test_client.hpp"
#include "tickwell_server_test_access.hpp"

#include "common/text.hpp"

#include <set>

namespace tickwell::server::testing {
namespace {

using tickwell::testing::FakeTwsClient;
using tickwell::testing::Gate;
using tickwell::testing::WsTestClient;
using Outcome = tickwell::testing::Outcome;
using HoldsAccess = HoldBookTestAccess;
using ProviderAccess = providers::IBKRProviderTestAccess;

constexpr std::chrono::milliseconds LONG_WAIT{15000};

template <class Counts>
std::set<std::string> keys_of(const Counts& counts) {
    std::set<std::string> keys;
    for (const auto& [key, count] : counts) keys.insert(key);
    return keys;
}

// The server on the broker provider, whose client is a scripted workstation: what the
// provider keeps after each way in which a hold ends.
class ProviderRelease : public tickwell::testing::ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        client().set_managed_accounts({"DU1"});
        connect();
        resources_.write("excel-addin/index.html", "<p>add-in</p>");
        server_ =
            std::make_unique<TickwellServer>(*provider, TickwellServer::Options{resources_.path()});
        serving_ = std::make_unique<ServingThread>(server_->app());
    }

    void TearDown() override {
        clients_.clear();
        serving_.reset();
        server_.reset();
        ProviderTest::TearDown();
    }

    WsTestClient& join() {
        const std::size_t before = server_->client_count();
        WsTestClient::Options options;
        options.timeout = LONG_WAIT;
        clients_.push_back(std::make_unique<WsTestClient>(serving_->port(), options));
        EXPECT_TRUE(clients_.back()->receive(LONG_WAIT).has_value());  // the greeting
        EXPECT_TRUE(tickwell::testing::eventually([&] { return server_->client_count() > before; },
                                                  LONG_WAIT));
        return *clients_.back();
    }

    // Sends the frame and closes the client while the workstation holds back the answer that
    // the frame's subscribe waits for; then the workstation answers.
    void leave_while_waiting(const std::string& frame, const std::shared_ptr<Gate>& gate) {
        WsTestClient& leaving = join();
        leaving.send_text(frame);
        ASSERT_TRUE(tickwell::testing::eventually([&] { return gate->waiting() == 1; }, LONG_WAIT));
        const std::size_t before = server_->client_count();
        leaving.close();
        ASSERT_TRUE(tickwell::testing::eventually([&] { return server_->client_count() < before; },
                                                  LONG_WAIT));
        on_broker([&] { gate->release(); });
    }

    struct Names {
        std::set<std::string> markets, accounts, pnl, positions;
        bool operator==(const Names&) const = default;
    };

    Names held() {
        std::promise<Names> names;
        serving_->server().loop()->post([&] {
            const HoldBook& holds = TickwellServerTestAccess::holds(*server_);
            const std::set<std::string> accounts = keys_of(HoldsAccess::account_counts(holds));
            names.set_value({keys_of(HoldsAccess::market_counts(holds)), accounts, accounts,
                             keys_of(HoldsAccess::position_counts(holds))});
        });
        return names.get_future().get();
    }

    Names kept() {
        return on_broker([&] {
            Names names;
            for (const auto& symbol : provider->subscribed_symbols())
                names.markets.insert(text::unicode_key(symbol));
            for (const auto& account : provider->subscribed_accounts())
                names.accounts.insert(account);
            names.pnl = ProviderAccess::pnl_accounts(*provider);
            names.positions = ProviderAccess::position_accounts(*provider);
            return names;
        });
    }

    bool keeps_what_is_held() { return kept() == held(); }

    tickwell::testing::TempFolder resources_;
    std::unique_ptr<TickwellServer> server_;
    std::unique_ptr<ServingThread> serving_;
    std::vector<std::unique_ptr<WsTestClient>> clients_;
};

TEST_F(ProviderRelease, TheProviderLetsGoOfWhatNoHoldNames) {
    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        EXPECT_TRUE(tickwell::testing::eventually([&] { return keeps_what_is_held(); }, LONG_WAIT));
    };
    WsTestClient& holder = join();
    holder.send_text(R"({"subscribe": ["t0"], "account_subscribe": ["du1"],
                         "position_subscribe": [{"account": "du1", "symbol": "T0"}]})");
    ASSERT_TRUE(tickwell::testing::eventually(
        [&] {
            return kept() == Names{{"T0"}, {"DU1"}, {"DU1"}, {"DU1"}};
        },
        LONG_WAIT));
    check("held by one client");

    auto positions = std::make_shared<Gate>();
    client().script("reqPositionsAsync", Outcome::wait(positions));
    leave_while_waiting(R"({"position_subscribe": [{"account": "du2", "symbol": "T1"}]})",
                        positions);
    check("a position reply that could not be written");

    auto qualification = std::make_shared<Gate>();
    client().script("qualifyContractsAsync", Outcome::wait(qualification));
    leave_while_waiting(R"({"subscribe": ["t2"]})", qualification);
    check("a client that left while its symbol was qualified");

    WsTestClient& refused = join();
    refused.send_text(R"({"account_subscribe": ["du9"]})");
    const auto reply = refused.receive(LONG_WAIT);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("Invalid account 'DU9'"), std::string::npos) << *reply;
    check("an account refused as not managed");

    lose_connection();
    client().set_managed_accounts({"DU1"});
    run(provider->connect());
    check("after a reconnect");
    EXPECT_EQ(args_of("reqPnL"), (std::vector<Args>{{"DU1", ""}}));

    clients_.clear();
    ASSERT_TRUE(tickwell::testing::eventually(
        [&] { return server_->client_count() == 0 && kept() == Names{}; }, LONG_WAIT));
}

}  // namespace
}  // namespace tickwell::server::testing
