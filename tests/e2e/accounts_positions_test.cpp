#include "e2e/app_fixture.hpp"

#include <set>
#include <vector>

namespace tickwell::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto FRAME_TIMEOUT = 10s;

// The body of a control message of that kind after checking its shape (one top-level key,
// the members in this order), or nothing for a message of another kind.
const Json* body_of(const Frame& frame, const std::string& kind,
                    const std::vector<std::string>& members) {
    if (!frame.json.contains(kind)) return nullptr;
    EXPECT_EQ(frame.json.size(), 1u) << frame.text;
    const Json& body = frame.json[kind];
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, members) << frame.text;
    return &body;
}

// Account values merged per account, as a client keeps them.
struct AccountView {
    std::map<std::string, Json> accounts;

    const Json* take(const Frame& frame) {
        const Json* body = body_of(frame, "_account", {"account", "fields"});
        if (body == nullptr) return nullptr;
        Json& held = accounts[(*body)["account"].get<std::string>()];
        if (!held.is_object()) held = Json::object();
        for (const auto& [tag, value] : (*body)["fields"].items()) held[tag] = value;
        return body;
    }
    Json value(const std::string& account, const std::string& tag) const {
        const auto it = accounts.find(account);
        return it == accounts.end() ? Json() : it->second.value(tag, Json());
    }
};

bool is_pnl_record(const Json& body) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : body["fields"].items()) keys.push_back(key);
    return keys == std::vector<std::string>{"dailypnl", "realizedpnl", "unrealizedpnl"};
}

TEST_F(EndToEndTest, AccountValuesAndTheAllAggregateReachClients) {
    auto client = connect_client();
    client->send_text(R"({"account_subscribe": ["ALL", "DU1000001"]})");

    // ALL sums the money values of every managed account (100,000 and 200,000), also of the
    // account that nobody subscribed; the named account has its own values and its P&L.
    AccountView view;
    bool aggregate_frame = false;
    std::optional<Json> pnl;
    const auto complete = read_until(
        *client,
        [&](const Frame& frame) {
            const Json* body = view.take(frame);
            aggregate_frame =
                aggregate_frame ||
                frame.text ==
                    R"({"_account": {"account": "ALL", "fields": {"netliquidation": 300000.0}}})";
            if (body != nullptr && (*body)["account"] == "DU1000001" && is_pnl_record(*body))
                pnl = (*body)["fields"];
            return aggregate_frame && pnl &&
                   view.value("DU1000001", "netliquidation") == 100000.0 &&
                   view.value("ALL", "accounttype") == "INDIVIDUAL";
        },
        FRAME_TIMEOUT);
    ASSERT_TRUE(complete) << "ALL: " << view.value("ALL", "netliquidation")
                          << ", DU1000001: " << view.value("DU1000001", "netliquidation")
                          << ", P&L seen: " << pnl.has_value();
    EXPECT_EQ(view.value("ALL", "netliquidation"), 300000.0);
    EXPECT_EQ((*pnl)["realizedpnl"], 0.0);
    EXPECT_EQ((*pnl)["unrealizedpnl"], 1234.5);
    EXPECT_NEAR((*pnl)["dailypnl"].get<double>(), 150.25, 10.0);
    EXPECT_FALSE(view.accounts.contains("DU1000002")) << "values of an account nobody asked for";

    // A later subscriber is answered from what the server already holds: every value of the
    // aggregate at once, under its own spelling upper-cased.
    auto late = connect_client();
    late->send_text(R"({"account_subscribe": ["all"]})");
    const auto reply = read_until(
        *late,
        [&](const Frame& frame) {
            const Json* body = body_of(frame, "_account", {"account", "fields"});
            return body != nullptr && (*body)["account"] == "ALL" && (*body)["fields"].size() > 1;
        },
        FRAME_TIMEOUT);
    ASSERT_TRUE(reply);
    const Json& fields = reply->json["_account"]["fields"];
    EXPECT_EQ(fields["netliquidation"], 300000.0) << reply->text;
    EXPECT_EQ(fields["accounttype"], "INDIVIDUAL") << reply->text;
}

TEST_F(EndToEndTest, PositionsOfAWatchedAccountReachItsClient) {
    auto client = connect_client();
    client->send_text(R"({"position_subscribe": ["DU1000001"]})");

    // The whole account is watched: its positions are pushed under their canonical symbols.
    std::map<std::string, Json> pushed;
    std::set<std::string> accounts_seen;
    const auto remember = [&](const Frame& frame) {
        const Json* body = body_of(frame, "_position", {"account", "symbol", "fields"});
        if (body == nullptr) return;
        accounts_seen.insert((*body)["account"].get<std::string>());
        pushed[(*body)["symbol"].get<std::string>()] = (*body)["fields"];
    };
    const auto both = read_until(
        *client,
        [&](const Frame& frame) {
            remember(frame);
            return pushed.size() >= 2;
        },
        FRAME_TIMEOUT);
    ASSERT_TRUE(both) << pushed.size() << " positions pushed";
    EXPECT_EQ(
        pushed,
        (std::map<std::string, Json>{
            {"T0000", Json::parse(R"({"position": 100.0, "costbasis": 95.5})")},
            {"ES:FUTURE:20991218", Json::parse(R"({"position": 2.0, "costbasis": 250000.0})")}}));

    // Asking for one symbol is answered with its position, or with none held.
    client->send_text(
        R"({"position_subscribe": [{"account": "du1000001", "symbol": "t0000"}, {"account": "DU1000001", "symbol": "T0005"}]})");
    const std::vector<std::string> replies = {
        R"({"_position": {"account": "DU1000001", "symbol": "T0000", "fields": {"position": 100.0, "costbasis": 95.5}}})",
        R"({"_position": {"account": "DU1000001", "symbol": "T0005", "fields": {"position": 0, "costbasis": null}}})"};
    std::size_t next = 0;
    const auto answered = read_until(
        *client,
        [&](const Frame& frame) {
            remember(frame);
            if (frame.text == replies[next]) ++next;
            return next == replies.size();
        },
        FRAME_TIMEOUT);
    EXPECT_TRUE(answered) << "replies matched: " << next;
    EXPECT_EQ(accounts_seen, std::set<std::string>{"DU1000001"});
}

}  // namespace
}  // namespace tickwell::testing
