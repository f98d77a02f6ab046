/*
 * Fires provider events at a running server and checks which clients receive which frames. Status,
 * account and profit-and-loss events go to every client, while position events go only to clients
 * whose interest matches. Subscriptions have to be handled before an event is fired, hence the
 * sync or settle calls in between. To show that something was not sent, a test fires a status
 * event afterwards and expects it as the very next frame.
 */
#include "stream_fixture.hpp"

#include <limits>

namespace tickwell::server::testing {
namespace {

using ProviderEvents = StreamFixture;

const std::string CONNECTED = R"({"_status": "connected"})";
const std::string DISCONNECTED = R"({"_status": "disconnected"})";

// Events that come while no server loop runs (before the first connection, and from a stop
// until the first connection to the new loop) are dropped, not announced later.
TEST_F(ProviderEvents, EventsWithoutARunningLoopAreDropped) {
    const auto fire_all = [&] {
        provider_.fire_connected();
        provider_.fire_account("DU1", Json::parse(R"({"cash": 1.0})"));
        provider_.fire_pnl("DU1", Json::parse(R"({"daily": 1.0})"));
        provider_.fire_position("DU1", "AAPL",
                                Json::parse(R"({"position": 1, "costbasis": null})"));
    };
    // A new client that holds the account's positions gets none of the events fired before
    // it came, and then the disconnect.
    const auto connect_and_expect_only_the_disconnect = [&] {
        auto& client = connect();
        client.send_text(R"({"position_subscribe": ["du1"]})");
        // The interest must be in place first: a position event that had been kept would then
        // match this client and arrive ahead of the disconnect.
        sync(client);
        provider_.fire_disconnected();
        EXPECT_EQ(receive(client), DISCONNECTED);
    };
    start();
    fire_all();
    connect_and_expect_only_the_disconnect();

    stop_serving();
    fire_all();
    serve();
    // The new loop is running, but no client has connected to it yet, so these events are dropped
    // like those fired while it was stopped.
    fire_all();
    connect_and_expect_only_the_disconnect();
}

TEST_F(ProviderEvents, AccountValuesAndProfitAndLossReachEveryClient) {
    start();
    auto& subscriber = connect();
    auto& bystander = connect();
    subscriber.send_text(R"({"account_subscribe": ["du1"]})");
    sync(subscriber);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    Json not_numbers = Json::object();
    not_numbers["unrealized"] = nan;
    not_numbers["realized"] = nan;
    not_numbers["daily"] = nan;
    provider_.fire_account(
        "du1", Json::parse(R"({"netliquidation": 1.5, "currency": "USD", "cash": null})"));
    provider_.fire_pnl("du1", Json::parse(R"({"realized": null, "daily": 12.5, "extra": 1})"));
    // This event and the null one after it leave no fields to send, so they produce no frame: six
    // events are fired and each client reads four frames.
    provider_.fire_pnl("DU1",
                       Json::parse(R"({"unrealized": null, "realized": null, "daily": null})"));
    provider_.fire_pnl("DU1", Json(nullptr));
    provider_.fire_pnl("DU2", not_numbers);
    provider_.fire_connected();

    for (auto* client : {&subscriber, &bystander}) {
        EXPECT_EQ(
            receive(*client),
            R"({"_account": {"account": "du1", "fields": {"netliquidation": 1.5, "currency": "USD", "cash": null}}})");
        // Profit and loss fired for "du1" is announced as "DU1", while the account values above
        // keep the spelling they were fired with.
        EXPECT_EQ(receive(*client),
                  R"({"_account": {"account": "DU1", "fields": {"dailypnl": 12.5}}})");
        EXPECT_EQ(
            receive(*client),
            R"({"_account": {"account": "DU2", "fields": {"dailypnl": null, "realizedpnl": null, "unrealizedpnl": null}}})");
        EXPECT_EQ(receive(*client), CONNECTED);
    }
}

TEST_F(ProviderEvents, PositionPushesGoOnlyToMatchingInterests) {
    start();
    auto& whole_account = connect();
    auto& same_symbol = connect();
    auto& other_symbol = connect();
    auto& other_account = connect();
    auto& other_spelling = connect();
    // Interests are trimmed and matched without regard to case, so this one covers every symbol of
    // DU1. The symbol itself must agree in full: the spelling with :CME added below does not match
    // ES:FUTURE:202412.
    whole_account.send_text(R"({"position_subscribe": [" du1 "]})");
    same_symbol.send_text(
        R"({"position_subscribe": [{"account": "DU1", "symbol": " es:future:202412 "}]})");
    other_symbol.send_text(R"({"position_subscribe": [{"account": "DU1", "symbol": "MSFT"}]})");
    other_account.send_text(R"({"position_subscribe": ["DU2"]})");
    other_spelling.send_text(
        R"({"position_subscribe": [{"account": "DU1", "symbol": "ES:FUTURE:202412:CME"}]})");
    for (auto* client :
         {&whole_account, &same_symbol, &other_symbol, &other_account, &other_spelling})
        settle(*client);

    provider_.fire_position("DU1", "es:future:202412",
                            Json::parse(R"({"position": 2, "costbasis": 4500.25})"));
    // The leading space does not stop the match, but it stays in the frame, which carries " DU1".
    // Null fields are sent as null here, not dropped as they are for profit and loss.
    provider_.fire_position(" du1", "ES:FUTURE:202412",
                            Json::parse(R"({"position": null, "costbasis": null})"));
    provider_.fire_connected();  // a marker that every client receives after the pushes

    const std::string first =
        R"({"_position": {"account": "DU1", "symbol": "ES:FUTURE:202412", "fields": {"position": 2, "costbasis": 4500.25}}})";
    const std::string second =
        R"({"_position": {"account": " DU1", "symbol": "ES:FUTURE:202412", "fields": {"position": null, "costbasis": null}}})";
    for (auto* client : {&whole_account, &same_symbol}) {
        EXPECT_EQ(receive(*client), first);
        EXPECT_EQ(receive(*client), second);
        EXPECT_EQ(receive(*client), CONNECTED);
    }
    // The marker is the first frame these clients read, so neither push reached them.
    for (auto* client : {&other_symbol, &other_account, &other_spelling})
        EXPECT_EQ(receive(*client), CONNECTED);

    // Once its interest is released, a client receives no more pushes.
    same_symbol.send_text(
        R"({"position_unsubscribe": [{"account": "du1", "symbol": "es:future:202412"}]})");
    // Without this wait the next push could be fired while the interest still stands, and would be
    // read in place of the disconnect.
    sync(same_symbol);
    provider_.fire_position("DU1", "ES:FUTURE:202412",
                            Json::parse(R"({"position": 3, "costbasis": null})"));
    provider_.fire_disconnected();
    EXPECT_EQ(receive(same_symbol), DISCONNECTED);
    // The whole-account interest is untouched by the other client's release. Only the first 13
    // characters, the frame's opening up to the colon, are compared, since the kind of frame is
    // enough here.
    EXPECT_EQ(receive(whole_account).substr(0, 13), R"({"_position":)");
}

}  // namespace
}  // namespace tickwell::server::testing
