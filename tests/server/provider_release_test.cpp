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
        client().set_managed_accounts({"DU1", "DU2"});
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
            // Every text that holds an instrument, and every instrument, which a text must hold.
            names.markets = ProviderAccess::held_texts(*provider);
            for (const auto& symbol : provider->subscribed_symbols())
                names.markets.insert(text::unicode_key(symbol));
            for (const auto& account : provider->subscribed_accounts())
                names.accounts.insert(account);
            names.pnl = ProviderAccess::pnl_accounts(*provider);
            names.positions = ProviderAccess::position_accounts(*provider);
            return names;
        });
    }

    bool keeps_what_is_held() {
        const Names provider_keeps = kept();
        const Names holds_name = held();
        if (provider_keeps == holds_name) return true;
        last_mismatch_ = "kept " + describe(provider_keeps) + "held " + describe(holds_name);
        return false;
    }
    std::string last_mismatch_;

    // Holds up the broker loop until the returned promise is set: what the server asks of the
    // provider meanwhile waits there in the order it was asked.
    std::shared_ptr<std::promise<void>> hold_up_broker() {
        auto resume = std::make_shared<std::promise<void>>();
        auto held = std::make_shared<std::promise<void>>();
        broker->post([resume, held] {
            held->set_value();
            resume->get_future().wait();
        });
        held->get_future().wait();
        return resume;
    }

    // Waits until a subscribe of `text` has reached the provider, which then shows the
    // instrument `key` under that text.
    void joined(const std::string& key, const std::string& text) {
        ASSERT_TRUE(tickwell::testing::eventually(
            [&] {
                return on_broker([&] { return ProviderAccess::display_form(*provider, key); }) ==
                       text;
            },
            LONG_WAIT));
    }

    // Waits until the server's holds name exactly these keys.
    void expect_held(const Names& names) {
        EXPECT_TRUE(tickwell::testing::eventually([&] { return held() == names; }, LONG_WAIT))
            << "held: " << describe(held());
    }

    static std::string describe(const Names& names) {
        std::string out;
        for (const auto* set : {&names.markets, &names.accounts, &names.pnl, &names.positions}) {
            out += "{";
            for (const auto& name : *set) out += " " + name;
            out += " } ";
        }
        return out;
    }

    // Round trip through the client's frame handling: what it sent before has been handled.
    static void sync(WsTestClient& client) {
        client.send_text("not json");
        EXPECT_NE(frame_with(client, "Invalid JSON"), "");
    }

    // The next frame of the client that carries `text`, skipping others; empty when none comes.
    static std::string frame_with(WsTestClient& client, const std::string& text) {
        return frames_with(client, {text}).front();
    }

    // For each text, the first frame that carries it, skipping frames that carry none; a text
    // whose frame does not come in time gets an empty one.
    static std::vector<std::string> frames_with(WsTestClient& client,
                                                const std::vector<std::string>& texts) {
        std::vector<std::string> found(texts.size());
        for (std::size_t missing = texts.size(); missing > 0;) {
            const auto frame = client.receive(LONG_WAIT);
            if (!frame) break;
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (found[i].empty() && frame->find(texts[i]) != std::string::npos) {
                    found[i] = *frame;
                    --missing;
                }
            }
        }
        return found;
    }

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
    client().set_managed_accounts({"DU1", "DU2"});
    run(provider->connect());
    check("after a reconnect");
    EXPECT_EQ(args_of("reqPnL"), (std::vector<Args>{{"DU1", ""}}));

    clients_.clear();
    ASSERT_TRUE(tickwell::testing::eventually(
        [&] { return server_->client_count() == 0 && kept() == Names{}; }, LONG_WAIT));
}

class ProviderInterleavings;

struct Interleaving {
    const char* name;
    void (*run)(ProviderInterleavings& test);
};

// Holds and the provider agree however the requests of several clients interleave, and
// whichever subscribe made a registration: each row ends with every client gone, after which
// the provider keeps nothing.
class ProviderInterleavings : public ProviderRelease,
                              public ::testing::WithParamInterface<Interleaving> {
public:
    // A lets go of an account while B takes it up: B's P&L survives A's release, also across a
    // reconnect.
    static void release_races_a_subscribe(ProviderInterleavings& t) {
        WsTestClient& a = t.join();
        WsTestClient& b = t.join();
        a.send_text(R"({"account_subscribe": ["DU1"]})");
        t.sync(a);
        const auto resume = t.hold_up_broker();
        a.send_text(R"({"account_unsubscribe": ["DU1"]})");
        t.expect_held({});
        b.send_text(R"({"account_subscribe": ["DU1"]})");
        t.expect_held({{}, {"DU1"}, {"DU1"}, {}});
        resume->set_value();
        EXPECT_TRUE(
            tickwell::testing::eventually([&] { return t.keeps_what_is_held(); }, LONG_WAIT));
        t.lose_connection();
        t.run(t.provider->connect());
        EXPECT_EQ(t.args_of("reqPnL"), (std::vector<Args>{{"DU1", ""}}));
    }

    // A holds t0 while the workstation is away; at connect, B joins t0's request and A lets
    // go; then the request fails: it runs out of time, or the workstation refuses the symbol
    // for good. B is told, and once nobody holds t0 the provider keeps nothing of it.
    static void joined_at_connect(ProviderInterleavings& t, bool refused) {
        t.lose_connection();
        WsTestClient& a = t.join();
        a.send_text(R"({"subscribe": ["t0"]})");
        t.sync(a);  // handled before the connect, so that it does not join the request there
        t.expect_held({{"T0"}, {}, {}, {}});
        auto answer = std::make_shared<Gate>();
        t.client().script("qualifyContractsAsync", Outcome::wait(answer));
        if (refused) {
            t.client().set_qualifier(
                [](const tws::Contract&) { return std::optional<tws::Contract>(); });
        }
        auto connecting = t.start(t.provider->connect());
        ASSERT_TRUE(
            tickwell::testing::eventually([&] { return answer->waiting() == 1; }, LONG_WAIT));
        WsTestClient& b = t.join();
        b.send_text(R"({"subscribe": ["T0"]})");
        t.joined("T0", "T0");
        a.send_text(R"({"unsubscribe": ["t0"]})");
        t.sync(a);
        t.on_broker([&] {
            if (refused) {
                answer->release();
            } else {
                answer->fail(std::make_exception_ptr(RuntimeError("no answer")));
            }
        });
        EXPECT_NE(t.frame_with(b, refused ? "IBKR could not qualify contract for" : "no answer"),
                  "");
        t.expect_held({});
        connecting.get();
    }
    static void joined_start_runs_out_of_time(ProviderInterleavings& t) {
        joined_at_connect(t, false);
    }
    static void refused_at_connect_while_joined(ProviderInterleavings& t) {
        joined_at_connect(t, true);
    }

    // P and Q fail together on t0; R's other text of the same instrument then streams and ends.
    static void failed_joiners_leave_nothing(ProviderInterleavings& t) {
        auto answer = std::make_shared<Gate>();
        t.client().script("qualifyContractsAsync", Outcome::wait(answer));
        WsTestClient& p = t.join();
        WsTestClient& q = t.join();
        p.send_text(R"({"subscribe": ["t0"]})");
        ASSERT_TRUE(
            tickwell::testing::eventually([&] { return answer->waiting() == 1; }, LONG_WAIT));
        q.send_text(R"({"subscribe": ["T0"]})");
        t.joined("T0", "T0");
        t.expect_held({{"T0"}, {}, {}, {}});
        t.on_broker([&] { answer->fail(std::make_exception_ptr(RuntimeError("no answer"))); });
        EXPECT_NE(t.frame_with(p, "_error"), "");
        EXPECT_NE(t.frame_with(q, "_error"), "");
        t.clock->advance(1.0);
        WsTestClient& r = t.join();
        r.send_text(R"({"subscribe": ["t0:stock"]})");
        ASSERT_TRUE(tickwell::testing::eventually(
            [&] { return !t.client().calls_named("reqMktData").empty(); }, LONG_WAIT));
        r.send_text(R"({"unsubscribe": ["t0:stock"]})");
        ASSERT_TRUE(tickwell::testing::eventually(
            [&] { return t.client().calls_named("cancelMktData").size() == 1; }, LONG_WAIT));
    }

    // A mistyped symbol and an account the connection does not manage, subscribed before the
    // workstation comes: its holder is told at connect as it would have been connected.
    static void refused_at_the_first_connect(ProviderInterleavings& t) {
        t.lose_connection();
        WsTestClient& a = t.join();
        a.send_text(R"({"subscribe": ["zzzz", "t0"], "account_subscribe": ["du9"],
                         "position_subscribe": [{"account": "du9", "symbol": "t0"}]})");
        t.expect_held({{"ZZZZ", "T0"}, {"DU9"}, {"DU9"}, {"DU9"}});
        t.client().set_managed_accounts({"DU1"});
        t.client().set_qualifier([](const tws::Contract& contract) {
            return contract.symbol == "ZZZZ" ? std::nullopt
                                             : std::optional<tws::Contract>(contract);
        });
        t.run(t.provider->connect());
        const std::vector<std::string> errors = t.frames_with(
            a, {"zzzz", R"("account": "DU9", "message")", R"("position_symbol": "T0")"});
        EXPECT_EQ(errors[0], R"({"_error": {"symbol": "zzzz", "message": )"
                             R"("IBKR could not qualify contract for 'zzzz'"}})");
        EXPECT_EQ(errors[1], R"({"_error": {"account": "DU9", "message": )"
                             R"("Invalid account 'DU9'. Available: DU1"}})");
        EXPECT_EQ(errors[2], R"({"_error": {"account": "DU9", "position_symbol": "T0", "message": )"
                             R"("Invalid account 'DU9'. Available: DU1"}})");
        t.expect_held({{"T0"}, {}, {}, {}});
        EXPECT_TRUE(t.args_of("reqPnL").empty());
    }

    // A symbol that the workstation does not answer for at connect: its holder is told as a
    // subscribe made while connected would have told it, and nothing of it is kept.
    static void unanswered_at_connect(ProviderInterleavings& t) {
        t.lose_connection();
        WsTestClient& a = t.join();
        a.send_text(R"({"subscribe": ["t0"]})");
        t.sync(a);
        t.expect_held({{"T0"}, {}, {}, {}});
        auto answer = std::make_shared<Gate>();
        t.client().script("qualifyContractsAsync", Outcome::wait(answer));
        auto connecting = t.start(t.provider->connect());
        ASSERT_TRUE(
            tickwell::testing::eventually([&] { return answer->waiting() == 1; }, LONG_WAIT));
        t.on_broker([&] { answer->fail(std::make_exception_ptr(RuntimeError("no answer"))); });
        EXPECT_EQ(t.frame_with(a, "_error"),
                  R"({"_error": {"symbol": "t0", "message": "Internal error: no answer"}})");
        t.expect_held({});
        connecting.get();
    }
};

TEST_P(ProviderInterleavings, HoldsAndTheProviderAgree) {
    GetParam().run(*this);
    EXPECT_TRUE(tickwell::testing::eventually([&] { return keeps_what_is_held(); }, LONG_WAIT));
    clients_.clear();
    EXPECT_TRUE(tickwell::testing::eventually(
        [&] { return server_->client_count() == 0 && kept() == Names{}; }, LONG_WAIT));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProviderInterleavings,
    ::testing::Values(
        Interleaving{"AReleaseRacesASubscribe", &ProviderInterleavings::release_races_a_subscribe},
        Interleaving{"AJoinedStartRunsOutOfTime",
                     &ProviderInterleavings::joined_start_runs_out_of_time},
        Interleaving{"RefusedAtConnectWhileJoined",
                     &ProviderInterleavings::refused_at_connect_while_joined},
        Interleaving{"FailedJoinersLeaveNothing",
                     &ProviderInterleavings::failed_joiners_leave_nothing},
        Interleaving{"RefusedAtTheFirstConnect",
                     &ProviderInterleavings::refused_at_the_first_connect},
        Interleaving{"UnansweredAtConnect", &ProviderInterleavings::unanswered_at_connect}),
    [](const ::testing::TestParamInfo<Interleaving>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tickwell::server::testing
