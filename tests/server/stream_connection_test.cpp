/*
 * Runs WebSocket clients against a TickwellServer on a fake provider and checks a connection's
 * life from greeting to clean-up. Frames make the server take holds on symbols, accounts and
 * positions; the tests then end connections and compare the provider's recorded calls with the
 * releases expected. Calls scripted with Outcome::wait() stay open until release(), so a test can
 * act in the middle of a subscribe or a clean-up. The server works on its own thread, so a test
 * waits by round trip, log line or eventually() before it builds on an earlier step.
 */
#include "stream_fixture.hpp"

#include "support/log_capture.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

namespace tickwell::server::testing {
namespace {

using tickwell::testing::LogCapture;

using StreamConnection = StreamFixture;

TEST_F(StreamConnection, GreetsWithTheProviderStateAndLogsArrivalAndDeparture) {
    start();
    LogCapture log;
    for (const bool connected : {false, true}) {
        provider_.set_connected(connected);
        WsTestClient client(serving_->port());
        EXPECT_EQ(client.receive(LONG_WAIT),
                  connected ? R"({"_status": "connected"})" : R"({"_status": "disconnected"})");
        EXPECT_EQ(TickwellServerTestAccess::recorded_loop(*server_), serving_->server().loop());
        client.close();
        // The count must be back at zero before the next pass, or the second client would be
        // logged as "2 total".
        ASSERT_TRUE(eventually([&] { return server_->client_count() == 0; }, LONG_WAIT));
    }
    EXPECT_TRUE(log.wait_for("INFO      server  WebSocket client connected (1 total)"));
    EXPECT_TRUE(log.wait_for("INFO      server  WebSocket client disconnected (0 remaining)"));
    EXPECT_EQ(log.text().find("WebSocket error"), std::string::npos);

    // Two clients at once show that the logged numbers are live counts: 2 after the second
    // arrival, 1 after the first departure.
    auto& first = connect();
    connect();
    EXPECT_TRUE(log.wait_for("WebSocket client connected (2 total)"));
    disconnect(first);
    EXPECT_TRUE(log.wait_for("WebSocket client disconnected (1 remaining)"));
}

TEST_F(StreamConnection, ANonTextFrameEndsOnlyThatConnectionAfterItsCleanUp) {
    start();
    LogCapture log;
    auto& other = connect();
    auto& client = connect();
    client.send_text(R"({"subscribe": ["AAPL"]})");
    // The subscription has to be handled before the binary frame ends the connection; otherwise
    // there might be no hold on AAPL for the clean-up to release.
    sync(client);
    client.send_binary("\x01\x02");
    EXPECT_TRUE(client.wait_closed(LONG_WAIT));
    // 1003 is the WebSocket close code for a kind of data the endpoint does not accept.
    EXPECT_EQ(client.close_code(), 1003u);
    EXPECT_EQ(client.close_reason(), "Received a binary frame; only text frames are accepted");
    EXPECT_TRUE(
        log.wait_for("WARNING   server  WebSocket error: Received a binary frame; only text frames "
                     "are accepted"));
    calls_become({"subscribe AAPL", "unsubscribe AAPL"});
    EXPECT_TRUE(eventually([&] { return server_->client_count() == 1; }, LONG_WAIT));
    // A completed round trip shows that the other connection is still being served.
    sync(other);
}

TEST_F(StreamConnection, CleanUpUnsubscribesOnlyWhatNobodyElseHolds) {
    start();
    auto& first = connect();
    auto& second = connect();
    // The names are sent in lower case, while the provider sees them in upper case, so "aapl" here
    // and "AAPL" from the second client are one key.
    first.send_text(R"({"subscribe": ["aapl", "msft"], "account_subscribe": ["du1", "du2", "du3"],
                        "position_subscribe": ["du1", {"account": "du1", "symbol": "aapl"},
                                               {"account": "du1", "symbol": "msft"}, {"account": "du2", "symbol": "es"}]})");
    // Frames may arrive ahead of the round trip's reply. settle() collects them, where sync()
    // would fail on the first one.
    settle(first);
    second.send_text(
        R"({"subscribe": ["AAPL"], "account_subscribe": ["DU3"], "position_subscribe": [" du2 "]})");
    sync(second);

    LogCapture log;
    provider_.clear_calls();
    provider_.set_outcome(Op::unsubscribe_account, Outcome::error("values busy"), "DU1");
    // The second client still holds AAPL, DU3 and the positions of DU2, so no call may name those.
    // The first client's three position entries for DU1 end in a single unsubscribe_position call.
    disconnect(first);
    // Keys in their sorted order; DU1's P&L is skipped after its failure, DU2 goes on.
    calls_become({"unsubscribe MSFT", "unsubscribe_account DU1", "unsubscribe_account DU2",
                  "unsubscribe_pnl DU2", "unsubscribe_position DU1 -"});
    EXPECT_TRUE(log.wait_for(
        "WARNING   server  Account unsubscribe error for DU1 during disconnect: values busy"));

    provider_.clear_calls();
    // No key is given, so the failure is not tied to one symbol. The account and position releases
    // must still follow the refused one.
    provider_.set_outcome(Op::unsubscribe, Outcome::error("cancel refused"));
    disconnect(second);
    calls_become({"unsubscribe AAPL", "unsubscribe_account DU3", "unsubscribe_pnl DU3",
                  "unsubscribe_position DU2 -"});
    EXPECT_TRUE(log.wait_for(
        "WARNING   server  Unsubscribe error for AAPL during disconnect: cancel refused"));

    // The hold maps are read directly from this thread, so serving has to end first. They must be
    // empty even though the provider refused to release DU1 and AAPL: a failed release does not
    // keep a hold in the server's books.
    stop_serving();
    expect_no_holds();
}

// A clean-up lets go of all its keys at once. While one of its releases waits at the provider,
// another client takes up a key whose release has ended: it is subscribed again, and the
// provider keeps it.
TEST_F(StreamConnection, AKeyTakenUpDuringACleanUpStaysSubscribed) {
    start();
    auto& first = connect();
    auto& second = connect();
    first.send_text(R"({"subscribe": ["aapl", "msft"]})");
    settle(first);
    provider_.clear_calls();
    // Only AAPL's release is held up; MSFT's can end while the clean-up as a whole is still
    // running.
    provider_.set_outcome(Op::unsubscribe, Outcome::wait(), "AAPL");
    // Not disconnect(): that waits for the clean-up to finish, which cannot happen before the
    // release() further down.
    first.close();
    ASSERT_TRUE(eventually([&] { return provider_.waiting(Op::unsubscribe) == 1; }, LONG_WAIT));
    second.send_text(R"({"subscribe": ["MSFT"]})");
    settle(second);
    provider_.release(Op::unsubscribe);
    EXPECT_TRUE(eventually([&] { return server_->client_count() == 1; }, LONG_WAIT));
    // AAPL's call comes first although it ends last, and MSFT's release did not wait for it. The
    // new subscribe comes after MSFT's release, so the provider ends up keeping MSFT.
    EXPECT_EQ(provider_.call_descriptions(),
              (std::vector<std::string>{"unsubscribe AAPL", "unsubscribe MSFT", "subscribe MSFT"}));
    EXPECT_EQ(provider_.kept(Op::subscribe), std::set<std::string>{"MSFT"});
}

// However a client goes while its frame waits at the provider, the server lets it go at
// once: the socket is closed, the client leaves the client set and its handler is cancelled,
// which ends the wait. Its place is free for another only once its handler has returned, its
// clean-up included (held here at the provider). The rest of the frame is not handled.
TEST_F(StreamConnection, AClientThatGoesWhileItsFrameWaitsIsLetGoAtOnce) {
    using namespace std::chrono_literals;
    const struct {
        const char* way;
        // Only the last way is meant to run into this limit, after 500 ms. The other two get 15
        // seconds, so that the client's own departure comes first.
        std::chrono::milliseconds idle_limit;
        // Takes the owning pointer by reference because one way destroys the client; the pointer
        // may be null afterwards.
        std::function<void(std::unique_ptr<WsTestClient>&)> go;
    } ways[] = {
        {"close frame", LONG_WAIT,
         [](std::unique_ptr<WsTestClient>& client) { EXPECT_TRUE(client->close()); }},
        {"end of stream", LONG_WAIT, [](std::unique_ptr<WsTestClient>& client) { client.reset(); }},
        {"pings unanswered", 500ms, [](std::unique_ptr<WsTestClient>&) {}},  // nor read
    };
    start();
    // The held subscribe keeps the frame unfinished while the client goes; the held unsubscribe
    // then keeps the clean-up unfinished while the test looks at the connection's place.
    provider_.set_outcome(Op::subscribe, Outcome::wait(), "HANG");
    provider_.set_outcome(Op::unsubscribe, Outcome::wait(), "HANG");
    WsTestClient::Options client_options;
    client_options.timeout = LONG_WAIT;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        auto options = test_server_options();
        // With a single place, whether a second client can connect tells whether the first one's
        // place is free.
        options.max_connections = 1;
        options.websocket_idle_timeout = way.idle_limit;
        // The same server object goes onto a new serving thread for each way, so the client count
        // has to be back at zero at the end of a pass.
        serve(options);
        provider_.clear_calls();
        auto client = std::make_unique<WsTestClient>(serving_->port(), client_options);
        receive(*client);
        // HANG stops the frame at its first symbol. NEXT must never reach the provider, which the
        // exact call list below confirms.
        client->send_text(R"({"subscribe": ["HANG", "NEXT"]})");
        ASSERT_TRUE(eventually([&] { return provider_.waiting(Op::subscribe) == 1; }, LONG_WAIT));

        way.go(client);
        EXPECT_TRUE(eventually([&] { return server_->client_count() == 0; }, LONG_WAIT));
        if (client) {
            EXPECT_TRUE(client->wait_closed(LONG_WAIT));
        }
        ASSERT_TRUE(eventually([&] { return provider_.waiting(Op::unsubscribe) == 1; }, LONG_WAIT));
        // Nothing has released the subscribe, so its wait can only have ended through the
        // cancelled handler.
        EXPECT_EQ(provider_.waiting(Op::subscribe), 0u);
        // The client count is already zero here, yet the place is still taken: the clean-up is
        // waiting at the provider.
        EXPECT_THROW(WsTestClient(serving_->port(), client_options), std::exception);

        provider_.release(Op::unsubscribe);
        calls_become({"subscribe HANG", "unsubscribe HANG"});
        std::unique_ptr<WsTestClient> next;
        // The place becomes free some time after the release, when the handler returns. Until then
        // connecting throws, so the attempt is repeated.
        EXPECT_TRUE(eventually(
            [&] {
                try {
                    next = std::make_unique<WsTestClient>(serving_->port(), client_options);
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            },
            LONG_WAIT));
        // The check above does not end the test when it fails, so a null pointer must not reach
        // the lines below.
        if (!next) continue;
        receive(*next);
        sync(*next);
        disconnect(*next);
    }
}

// A release waits for the release of the same key before it; a client that goes while its
// release waits does not cut it short: the provider still lets go of what nobody holds.
TEST_F(StreamConnection, AReleaseOutlastsTheConnectionThatAskedForIt) {
    start();
    auto& first = connect();
    auto& second = connect();
    auto& holder = connect();
    first.send_text(R"({"account_subscribe": [{"account": "DU1", "field": "f"}]})");
    second.send_text(R"({"account_subscribe": [{"account": "DU1", "field": "g"}]})");
    // The holder names no field. It keeps the account itself subscribed while the fields f and g
    // belong to the other two clients.
    holder.send_text(R"({"account_subscribe": ["DU1"]})");
    for (auto* client : {&first, &second, &holder}) sync(*client);
    ASSERT_EQ(provider_.kept_fields("DU1"), (std::set<std::string>{"f", "g"}));

    provider_.set_outcome(Op::unsubscribe_account, Outcome::wait(), "DU1");
    first.send_text(R"({"account_unsubscribe": ["DU1"]})");
    ASSERT_TRUE(
        eventually([&] { return provider_.waiting(Op::unsubscribe_account) == 1; }, LONG_WAIT));
    second.send_text(R"({"account_unsubscribe": ["DU1"]})");
    sync(holder);  // a round of the server loop: the second release waits for the first
    second.close();
    EXPECT_TRUE(eventually([&] { return server_->client_count() == 2; }, LONG_WAIT));
    // Success is set before the held call is let go; otherwise the second release, which starts
    // after it, would be held as well.
    provider_.set_outcome(Op::unsubscribe_account, Outcome::succeed(), "DU1");
    provider_.release(Op::unsubscribe_account);
    EXPECT_TRUE(eventually([&] { return provider_.kept_fields("DU1").empty(); }, LONG_WAIT));
    // Both fields are gone, but the account stays because the holder never gave it up.
    EXPECT_EQ(provider_.kept(Op::subscribe_account), std::set<std::string>{"DU1"});
}

TEST_F(StreamConnection, HoldsReleasedByRequestsCauseNoCallAtDisconnect) {
    start();
    auto& client = connect();
    client.send_text(
        R"({"subscribe": ["aapl"], "account_subscribe": ["du1"], "position_subscribe": ["du1"]})");
    client.send_text(
        R"({"unsubscribe": ["AAPL"], "account_unsubscribe": ["DU1"], "position_unsubscribe": ["DU1"]})");
    // Both frames must be handled before the calls are cleared, or their own unsubscribe calls
    // could be taken for clean-up calls.
    sync(client);
    provider_.clear_calls();
    disconnect(client);
    EXPECT_TRUE(provider_.calls().empty());
}

TEST_F(StreamConnection, StoppingTheServerWithClientsLeavesNoHoldsBehind) {
    start();
    auto& first = connect();
    auto& second = connect();
    first.send_text(
        R"({"subscribe": ["aapl"], "account_subscribe": ["du1"], "position_subscribe": ["du1"]})");
    sync(first);
    second.send_text(
        R"({"subscribe": ["AAPL", "msft"], "position_subscribe": [{"account": "du2", "symbol": "x"}]})");
    settle(second);
    // A provider call that is under way when the stop comes is awaited to its end.
    provider_.set_outcome(Op::subscribe, Outcome::wait());
    second.send_text(R"({"subscribe": ["ibm"]})");
    ASSERT_TRUE(eventually([&] { return provider_.waiting(Op::subscribe) == 1; }, LONG_WAIT));

    provider_.clear_calls();
    // stop_serving() blocks until the clean-ups are done, and one of them depends on the release()
    // below. On this thread it would never return.
    std::thread stopping([&] { stop_serving(); });
    EXPECT_TRUE(first.wait_closed(LONG_WAIT));
    EXPECT_EQ(first.close_code(), 1001u);  // going away: the client may come back
    // Released only after the first client has seen its close, which shows that closing the others
    // does not wait for the call under way.
    provider_.release(Op::subscribe);
    stopping.join();

    EXPECT_EQ(server_->client_count(), 0u);
    auto calls = provider_.call_descriptions();
    // Two clients are cleaned up in no fixed order, so the calls are compared sorted.
    std::sort(calls.begin(), calls.end());
    // IBM is listed because its subscribe, still under way at the stop, ended as a hold that then
    // had to be released. AAPL, held by both clients, is listed once.
    EXPECT_EQ(calls, (std::vector<std::string>{"unsubscribe AAPL", "unsubscribe IBM",
                                               "unsubscribe MSFT", "unsubscribe_account DU1",
                                               "unsubscribe_pnl DU1", "unsubscribe_position DU1 -",
                                               "unsubscribe_position DU2 -"}));
    expect_no_holds();
}

}  // namespace
}  // namespace tickwell::server::testing
