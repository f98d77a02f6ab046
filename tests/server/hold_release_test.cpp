#include "stream_fixture.hpp"

#include <array>
#include <future>
#include <random>
#include <set>

namespace tickwell::server::testing {
namespace {

using Access = HoldBookTestAccess;

// What sets one kind of item apart in a random run: its request lists, the provider
// operation that a subscribe awaits first, and what the provider keeps of it.
struct Kind {
    const char* name;
    const char* subscribe_list;
    const char* unsubscribe_list;
    Op first_op;               // a subscribe's first provider call
    Op refused_op;             // the call that refuses a subscribe
    std::vector<Op> kept_ops;  // each keeps exactly the held keys
};

const std::array<Kind, 3> KINDS = {{
    {"market", "subscribe", "unsubscribe", Op::subscribe, Op::subscribe, {Op::subscribe}},
    {"account",
     "account_subscribe",
     "account_unsubscribe",
     Op::subscribe_pnl,
     Op::subscribe_account,
     {Op::subscribe_account, Op::subscribe_pnl}},
    {"position",
     "position_subscribe",
     "position_unsubscribe",
     Op::subscribe_position,
     Op::subscribe_position,
     {Op::subscribe_position}},
}};

const std::array<std::string, 3> NAMES = {"N0", "N1", "N2"};

std::string item(const Kind& kind, const std::string& name) {
    if (std::string_view(kind.name) == "position")
        return R"({"account": ")" + name + R"(", "symbol": "X"})";
    return '"' + name + '"';
}

std::string frame(const char* list, const std::string& items) {
    return std::string(R"({")") + list + R"(": [)" + items + "]}";
}

class HoldRelease : public StreamFixture {
protected:
    // The keys of one kind that some connection holds, read on the server loop.
    std::set<std::string> held(const Kind& kind) {
        std::promise<std::set<std::string>> keys;
        serving_->server().loop()->post([&] {
            const HoldBook& holds = TickwellServerTestAccess::holds(*server_);
            const auto& counts =
                std::string_view(kind.name) == "market"    ? Access::market_counts(holds)
                : std::string_view(kind.name) == "account" ? Access::account_counts(holds)
                                                           : Access::position_counts(holds);
            std::set<std::string> names;
            for (const auto& [key, count] : counts) names.insert(key);
            keys.set_value(std::move(names));
        });
        return keys.get_future().get();
    }

    bool provider_keeps_what_is_held() {
        for (const Kind& kind : KINDS) {
            const std::set<std::string> keys = held(kind);
            for (const Op op : kind.kept_ops) {
                if (provider_.kept(op) != keys) return false;
            }
        }
        return true;
    }

    std::string describe_state() {
        std::string out;
        for (const Kind& kind : KINDS) {
            out += std::string(kind.name) + " held:";
            for (const auto& key : held(kind)) out += " " + key;
            for (const Op op : kind.kept_ops) {
                out += std::string("; ") + FakeProvider::op_name(op) + " kept:";
                for (const auto& key : provider_.kept(op)) out += " " + key;
            }
            out += "\n";
        }
        return out;
    }

    // A subscribe whose provider call is held until its client has gone: the reply to it
    // (a snapshot, a P&L, a position) can no longer be written.
    void subscribe_then_leave(WsTestClient*& client, const Kind& kind, const std::string& name) {
        provider_.set_outcome(kind.first_op, Outcome::wait(), name);
        client->send_text(frame(kind.subscribe_list, item(kind, name)));
        ASSERT_TRUE(eventually([&] { return provider_.waiting(kind.first_op) == 1; }, LONG_WAIT));
        const std::size_t before = server_->client_count();
        client->close();
        ASSERT_TRUE(eventually([&] { return server_->client_count() < before; }, LONG_WAIT));
        provider_.set_outcome(kind.first_op, Outcome::succeed(), name);
        provider_.release(kind.first_op);
        client = &connect();
    }
};

// A seeded random run over the ways in which holds are taken and given up: after every step,
// and whatever failed, the provider keeps exactly the names that the server's holds name.
TEST_F(HoldRelease, WhatTheProviderKeepsIsWhatTheHoldsName) {
    start();
    provider_.set_connected(true);
    for (const auto& name : NAMES) {
        provider_.set_snapshot(name, Json::parse(R"({"bid": 1.0})"));
        provider_.set_pnl_snapshot(name, Json::parse(R"({"daily": 1.0})"));
    }
    std::array<WsTestClient*, 3> clients{};
    for (auto& client : clients) client = &connect();

    for (const unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        const auto pick = [&](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
        };
        for (int step = 0; step < 40; ++step) {
            WsTestClient*& client = clients[pick(clients.size())];
            const Kind& kind = KINDS[pick(KINDS.size())];
            const std::string& name = NAMES[pick(NAMES.size())];
            const std::size_t action = pick(6);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step) +
                         ": action " + std::to_string(action) + " " + kind.name + " " + name);
            switch (action) {
                case 0:  // a subscribe that the provider takes
                    client->send_text(frame(kind.subscribe_list, item(kind, name)));
                    settle(*client);
                    break;
                case 1:  // a subscribe that the provider refuses
                    provider_.set_outcome(kind.refused_op, Outcome::invalid_argument("no"), name);
                    client->send_text(frame(kind.subscribe_list, item(kind, name)));
                    settle(*client);
                    provider_.set_outcome(kind.refused_op, Outcome::succeed(), name);
                    break;
                case 2:
                    client->send_text(frame(kind.unsubscribe_list, item(kind, name)));
                    settle(*client);
                    break;
                case 3:
                    subscribe_then_leave(client, kind, name);
                    break;
                case 4:  // the client goes
                    disconnect(*client);
                    client = &connect();
                    break;
                case 5:  // the workstation drops, or comes back
                    if (provider_.is_connected()) {
                        provider_.fire_disconnected();
                    } else {
                        provider_.fire_connected();
                    }
                    break;
            }
            ASSERT_TRUE(eventually([&] { return provider_keeps_what_is_held(); }, LONG_WAIT))
                << describe_state();
        }
    }
}

}  // namespace
}  // namespace tickwell::server::testing
