#include "stream_fixture.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <random>
#include <set>

namespace tickwell::server::testing {
namespace {

using Access = HoldBookTestAccess;

// One kind of item in a random run: its request lists, an item of it, and the provider
// operation whose refusal or failure a scripted outcome stands for.
struct Kind {
    const char* name;
    const char* subscribe_list;
    const char* unsubscribe_list;
    Op failing_op;  // the subscribe's provider call that the run makes fail
};

const std::array<Kind, 4> KINDS = {{
    {"market", "subscribe", "unsubscribe", Op::subscribe},
    {"account", "account_subscribe", "account_unsubscribe", Op::subscribe_account},
    {"account field", "account_subscribe", "account_unsubscribe", Op::subscribe_account},
    {"position", "position_subscribe", "position_unsubscribe", Op::subscribe_position},
}};

const std::array<std::string, 2> NAMES = {"N0", "N1"};
const std::array<std::string, 3> FIELDS = {"F0", "F1", "NetLiquidation"};

bool is(const Kind& kind, std::string_view name) { return kind.name == name; }

std::string subscribe_item(const Kind& kind, const std::string& name, const std::string& field) {
    if (is(kind, "position")) return R"({"account": ")" + name + R"(", "symbol": "X"})";
    if (is(kind, "account field"))
        return R"({"account": ")" + name + R"(", "field": ")" + field + R"("})";
    return '"' + name + '"';
}

std::string unsubscribe_item(const Kind& kind, const std::string& name) {
    if (is(kind, "position")) return R"({"account": ")" + name + R"(", "symbol": "X"})";
    return '"' + name + '"';
}

std::string frame(const char* list, const std::string& item) {
    return std::string(R"({")") + list + R"(": [)" + item + "]}";
}

template <class Counts>
std::set<std::string> keys_of(const Counts& counts) {
    std::set<std::string> keys;
    for (const auto& [key, count] : counts) keys.insert(key);
    return keys;
}

// What the server's holds name, read on the server loop.
struct Holds {
    std::set<std::string> markets, accounts, positions;
    std::map<std::string, std::set<std::string>> fields;
    std::map<ConnectionId, std::set<std::string>> accounts_by_connection;
};

class HoldRelease : public StreamFixture {
protected:
    struct Client {
        WsTestClient* socket;
        // Account keys for which this client's subscribe asked for P&L and succeeded.
        std::set<std::string> asked_pnl;
    };

    Holds holds() {
        std::promise<Holds> read;
        serving_->server().loop()->post([&] {
            const HoldBook& book = TickwellServerTestAccess::holds(*server_);
            Holds out{keys_of(Access::market_counts(book)),
                      keys_of(Access::account_counts(book)),
                      keys_of(Access::position_counts(book)),
                      Access::requested_fields(book),
                      {}};
            for (const auto& [ws, keys] : Access::account_holds(book))
                out.accounts_by_connection[ws] = keys;
            read.set_value(std::move(out));
        });
        return read.get_future().get();
    }

    // Empty when the provider keeps exactly what the holds name, every held account that a
    // client asked P&L for has it, and every held account keeps exactly the fields that its
    // holders request; else what differs.
    std::string mismatch(const std::vector<Client>& clients) {
        const Holds held = holds();
        std::string out;
        const auto compare = [&](const char* what, const std::set<std::string>& kept,
                                 const std::set<std::string>& expected) {
            if (kept == expected) return;
            out += std::string(what) + " kept:";
            for (const auto& key : kept) out += " " + key;
            out += "; held:";
            for (const auto& key : expected) out += " " + key;
            out += "\n";
        };
        compare("markets", provider_.kept(Op::subscribe), held.markets);
        compare("accounts", provider_.kept(Op::subscribe_account), held.accounts);
        compare("positions", provider_.kept(Op::subscribe_position), held.positions);
        const std::set<std::string> pnl = provider_.kept(Op::subscribe_pnl);
        std::set<std::string> pnl_expected;
        for (const auto& key : pnl) {
            if (held.accounts.contains(key)) pnl_expected.insert(key);
        }
        for (const Client& client : clients) {
            for (const auto& key : client.asked_pnl) pnl_expected.insert(key);
        }
        compare("P&L", pnl, pnl_expected);
        for (const auto& account : held.accounts) {
            const auto requested = held.fields.find(account);
            compare(("fields of " + account).c_str(), provider_.kept_fields(account),
                    requested == held.fields.end() ? std::set<std::string>{} : requested->second);
        }
        return out;
    }

    // Waits until no provider call is under way and the provider agrees with the holds; then
    // checks again after the server loop has had two more rounds.
    void expect_agreement(const std::vector<Client>& clients) {
        std::string last;
        const bool agreed = eventually(
            [&] {
                if (provider_.in_flight() > 0) return false;
                last = mismatch(clients);
                return last.empty();
            },
            LONG_WAIT);
        ASSERT_TRUE(agreed) << last;
        for (int round = 0; round < 2; ++round) {
            std::promise<void> ran;
            serving_->server().loop()->post([&] { ran.set_value(); });
            ran.get_future().wait();
        }
        EXPECT_EQ(mismatch(clients), "");
    }

    // The frames that arrived for a client up to the answer to a frame sent after its own.
    static std::vector<std::string> settle_frames(WsTestClient& client) { return settle(client); }

    static bool refused(const std::vector<std::string>& frames, const std::string& name) {
        return std::any_of(frames.begin(), frames.end(), [&](const std::string& frame) {
            return frame.find(R"("_error")") != std::string::npos &&
                   frame.find(R"("account": ")" + name + '"') != std::string::npos;
        });
    }
};

// A client that leaves just as its subscribe fails, for each kind of item: the provider's
// answer comes back as a step of the server loop, as the real provider's does, and that step
// comes after the one in which the connection closed. The name is let go all the same.
TEST_F(HoldRelease, AConnectionThatClosesAsItsSubscribeFailsLeavesNothingKept) {
    start();
    provider_.set_connected(true);
    provider_.set_bridged(true);
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        WsTestClient& client = connect();
        provider_.set_outcome(kind.failing_op, Outcome::wait(), "N0");
        client.send_text(frame(kind.subscribe_list, subscribe_item(kind, "N0", "F0")));
        ASSERT_TRUE(eventually([&] { return provider_.waiting(kind.failing_op) == 1; }, LONG_WAIT));
        const auto reopen = provider_.hold_own_loop();
        provider_.release(kind.failing_op, Outcome::error("lost"));
        const std::size_t before = server_->client_count();
        client.close();
        const bool closed = eventually([&] { return server_->client_count() < before; }, LONG_WAIT);
        reopen();
        ASSERT_TRUE(closed);
        provider_.set_outcome(kind.failing_op, Outcome::succeed(), "N0");
        expect_agreement({});
        if (HasFatalFailure()) return;
        EXPECT_TRUE(provider_.kept(kind.failing_op).empty());
    }
}

// A stop while a release made for a refusal at connect is still at the provider, which answers
// from a loop of its own: the stop cancels the release and waits for it, so that after the
// restart nothing of it is under way; a subscribe of the key is then served, and the next stop
// returns.
TEST_F(HoldRelease, ARestartLeavesNoReleaseUnderWay) {
    start();
    provider_.set_connected(true);
    provider_.set_bridged(true);
    WsTestClient& holder = connect();
    holder.send_text(frame("subscribe", R"("N0")"));
    sync(holder);
    provider_.set_outcome(Op::unsubscribe, Outcome::wait());
    provider_.fire_subscription_refused(providers::RefusedKind::instrument, "N0", "refused");
    ASSERT_TRUE(eventually([&] { return provider_.waiting(Op::unsubscribe) == 1; }, LONG_WAIT));
    stop_serving();
    EXPECT_EQ(provider_.waiting(Op::unsubscribe), 0U);
    provider_.set_outcome(Op::unsubscribe, Outcome::succeed());

    serve();
    WsTestClient& client = connect();
    client.send_text(frame("subscribe", R"("N0")"));
    sync(client);
    EXPECT_EQ(provider_.kept(Op::subscribe), std::set<std::string>{"N0"});
    stop_serving();
    EXPECT_TRUE(provider_.kept(Op::subscribe).empty());
}

// Seeded random runs of two or three connections on the same keys, where every provider call
// gives way to the server loop and the other connections' requests land in that gap: after
// every step, whatever succeeded, failed, left or was refused at connect, the provider keeps
// exactly what the holds name.
TEST_F(HoldRelease, WhatTheProviderKeepsIsWhatTheHoldsName) {
    start();
    provider_.set_connected(true);
    for (const auto& name : NAMES) {
        provider_.set_snapshot(name, Json::parse(R"({"bid": 1.0})"));
        provider_.set_pnl_snapshot(name, Json::parse(R"({"daily": 1.0})"));
    }
    std::vector<Client> clients;
    for (int i = 0; i < 3; ++i) clients.push_back({&connect(), {}});

    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 random(seed);
        provider_.set_yields(seed, 8);
        // Half the seeds cross to the fake's own loop and back, as the real provider's calls do.
        provider_.set_bridged(seed > 2);
        const auto pick = [&](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
        };
        for (int step = 0; step < 60; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step));
            const std::size_t shared_action = pick(10);
            if (shared_action == 0) {  // the workstation drops, or comes back
                if (provider_.is_connected()) {
                    provider_.fire_disconnected();
                } else {
                    provider_.fire_connected();
                }
            } else if (shared_action == 1) {  // a name registered earlier is refused at connect
                constexpr std::array<providers::RefusedKind, 3> refusable = {
                    providers::RefusedKind::instrument, providers::RefusedKind::account,
                    providers::RefusedKind::position};
                const providers::RefusedKind refused_kind = refusable[pick(refusable.size())];
                const std::string& name = NAMES[pick(NAMES.size())];
                provider_.fire_subscription_refused(refused_kind, name, "refused");
                if (refused_kind == providers::RefusedKind::account) {
                    for (Client& client : clients) client.asked_pnl.erase(name);
                }
                for (Client& client : clients) settle_frames(*client.socket);
            } else {
                // Two or three clients act at once; their frames are handled side by side.
                std::vector<std::size_t> acting{0, 1, 2};
                std::shuffle(acting.begin(), acting.end(), random);
                acting.resize(2 + pick(2));
                struct Act {
                    std::size_t client;
                    const Kind* kind;
                    std::string name;
                    std::size_t action;
                };
                std::vector<Act> acts;
                for (const std::size_t c : acting) {
                    const Kind& kind = KINDS[pick(KINDS.size())];
                    acts.push_back({c, &kind, NAMES[pick(NAMES.size())], pick(6)});
                }
                // One client at most leaves as its subscribe fails, on a call of its own: any
                // other that made the same call would wait with it.
                for (std::size_t i = 0; i < acts.size(); ++i) {
                    if (acts[i].action != 5) continue;
                    for (std::size_t j = 0; j < acts.size(); ++j) {
                        const bool shares_call =
                            acts[j].kind->failing_op == acts[i].kind->failing_op &&
                            acts[j].name == acts[i].name;
                        if (j != i && (acts[j].action == 5 || shares_call)) acts[i].action = 4;
                    }
                }
                std::string described;
                for (const Act& act : acts) {
                    described += "client " + std::to_string(act.client) + " action " +
                                 std::to_string(act.action) + " " + act.kind->name + " " +
                                 act.name + "; ";
                }
                SCOPED_TRACE(described);
                const std::size_t before = server_->client_count();
                std::size_t leaving = 0;
                for (const Act& act : acts) {
                    const Kind& kind = *act.kind;
                    WsTestClient& socket = *clients[act.client].socket;
                    if (act.action == 1)
                        provider_.set_outcome(kind.failing_op, Outcome::invalid_argument("no"),
                                              act.name);
                    if (act.action == 2)
                        provider_.set_outcome(kind.failing_op, Outcome::error("lost"), act.name);
                    if (act.action == 5)
                        provider_.set_outcome(kind.failing_op, Outcome::wait(), act.name);
                    if (act.action <= 2 || act.action == 5) {
                        socket.send_text(
                            frame(kind.subscribe_list,
                                  subscribe_item(kind, act.name, FIELDS[pick(FIELDS.size())])));
                    } else if (act.action == 3) {
                        socket.send_text(
                            frame(kind.unsubscribe_list, unsubscribe_item(kind, act.name)));
                    } else if (act.action == 4) {
                        socket.close();
                        ++leaving;
                    }
                }
                // A client that leaves as its subscribe fails: the failure is on its way back
                // when the connection closes.
                for (const Act& act : acts) {
                    if (act.action != 5) continue;
                    const Op op = act.kind->failing_op;
                    EXPECT_TRUE(eventually([&] { return provider_.waiting(op) > 0; }, LONG_WAIT));
                    const auto reopen = provider_.hold_own_loop();
                    provider_.release(op, Outcome::error("lost"));
                    clients[act.client].socket->close();
                    reopen();
                    ++leaving;
                }
                // The clients that left have gone before new ones come.
                EXPECT_TRUE(eventually([&] { return server_->client_count() == before - leaving; },
                                       LONG_WAIT));
                for (const Act& act : acts) {
                    Client& client = clients[act.client];
                    if (act.action >= 4) {
                        client = {&connect(), {}};
                        continue;
                    }
                    const std::vector<std::string> frames = settle_frames(*client.socket);
                    // An account unsubscribe lets go of the whole account, P&L included; a
                    // subscribe without a field asks for P&L.
                    if (act.action == 3 && act.kind->unsubscribe_list == KINDS[1].unsubscribe_list)
                        client.asked_pnl.erase(act.name);
                    if (is(*act.kind, "account") && act.action == 0 && !refused(frames, act.name))
                        client.asked_pnl.insert(act.name);
                }
                for (const Act& act : acts) {
                    if (act.action == 1 || act.action == 2 || act.action == 5)
                        provider_.set_outcome(act.kind->failing_op, Outcome::succeed(), act.name);
                }
            }
            expect_agreement(clients);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace tickwell::server::testing
