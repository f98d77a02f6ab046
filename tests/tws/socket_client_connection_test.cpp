/*
 * Takes the socket client through connecting, being refused and losing its connection, against a
 * scripted server. Client calls run on the loop, through on_loop for an immediate result or start
 * for a future that finish waits for, and a failure comes out of finish as an exception. The
 * test's own thread plays the server's side by reading and sending frames. Client events are
 * recorded as text, which the tests wait for or count.
 */
#include "client_fixture.hpp"

#include "support/event_test_access.hpp"
#include "support/log_capture.hpp"
#include "tws/error_codes.hpp"

namespace tickwell::tws {
namespace {

TEST_F(ClientTest, HandshakeStartApiAndReadyMessages) {
    FakeTwsServer::Options opts;
    // Empty entries are dropped, so this list gives just U1 and U2.
    opts.managed_accounts = "U1,,U2,";
    opts.reply_to_handshake = false;
    server = std::make_unique<FakeTwsServer>(opts);
    client = make_client();
    auto done = connect_async();
    // The client offers versions 100 to 178, and the server's reply picks one of them.
    EXPECT_EQ(server->wait_for_handshake(), "v100..178");
    // A frame that is not the two-field version reply is skipped before it.
    server->send_all({FakeTwsServer::error_message(-1, error_code::MARKET_DATA_FARM_OK,
                                                   "Market data farm connection is OK:usfarm"),
                      {"178", "20240102 09:30:00 EST"}});
    finish(done);
    // startApi is message 71 in its version 2, here for client id 1 with no optional capabilities.
    EXPECT_EQ(server->next_message(), (Fields{"71", "2", "1", ""}));
    EXPECT_TRUE(on_loop([this] { return client->isConnected(); }));
    EXPECT_EQ(on_loop([this] { return client->managedAccounts(); }),
              (std::vector<std::string>{"U1", "U2"}));
    EXPECT_EQ(on_loop([this] { return TwsSocketClientTestAccess::server_version(*client); }), 178);
    EXPECT_EQ(on_loop([this] { return TwsSocketClientTestAccess::connection_time(*client); }),
              "20240102 09:30:00 EST");
}

TEST_F(ClientTest, ReadyOnlyOnceBothNextValidIdAndManagedAccountsArrived) {
    FakeTwsServer::Options opts;
    opts.send_ready_messages = false;
    server = std::make_unique<FakeTwsServer>(opts);
    client = make_client();
    auto done = connect_async();
    server->next_message();  // startApi
    // Notices are delivered while the connection is not ready yet.
    server->send_all({{"9", "1", "42"},
                      FakeTwsServer::error_message(-1, error_code::MARKET_DATA_FARM_OK,
                                                   "Market data farm connection is OK:usfarm")});
    // The notice was sent behind the next valid id, so once it is seen the client has handled that
    // id too. The attempt must still be open then, as the accounts are missing; the zero wait only
    // polls for that.
    ASSERT_TRUE(events.wait_for("error -1 2104 Market data farm connection is OK:usfarm []"));
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    server->send({"15", "1", "DU1"});
    finish(done);
    EXPECT_EQ(on_loop([this] { return client->managedAccounts(); }),
              (std::vector<std::string>{"DU1"}));
}

// One way for a connection attempt to fail, and the text the failure must carry.
struct RefusalCase {
    const char* name;
    // Plays the server's part of the attempt, once the client's handshake has arrived.
    std::function<void(FakeTwsServer&)> script;
    // Looked for anywhere in the message, so a case can give just the part that matters.
    const char* expected_text;
    // The case without any answer shortens this; the others must fail of their own accord, with
    // their own text.
    std::chrono::milliseconds timeout = 10s;
};

TEST_F(ClientTest, FailedAttemptsRaiseNoDisconnectAndTheClientCanTryAgain) {
    const std::vector<RefusalCase> cases = {
        {"closed before the reply", [](FakeTwsServer& s) { s.drop_client(); },
         "closed the connection before it was ready"},
        {"server too old",
         [](FakeTwsServer& s) {
             // 150 lies within the offered range of 100 to 178 but below the 163 that the client
             // needs, so the client itself has to turn it down.
             s.send({"150", "20240102 09:30:00 EST"});
         },
         "TWS/IB Gateway too old: it speaks API version 150, Tickwell needs version 163 or later"},
        {"version above the offer",
         [](FakeTwsServer& s) {
             s.send({"201", "20240102 09:30:00 EST"});
         },
         "above the highest offered (178)"},
        {"redirect",
         [](FakeTwsServer& s) {
             // A version of -1 marks a redirect, and the second field is then an address instead
             // of a time.
             s.send({"-1", "10.0.0.1:4001"});
         },
         "redirects"},
        {"client id in use",
         [](FakeTwsServer& s) {
             // 176 lies between 163 and 178, so the version is accepted and the refusal comes only
             // after startApi.
             s.send({"176", "20240102 09:30:00 EST"});
             s.next_message();  // startApi
             s.send(FakeTwsServer::error_message(-1, error_code::CLIENT_ID_IN_USE,
                                                 "Unable to connect as the client id is already in "
                                                 "use. Retry with a unique client id."));
         },
         "Unable to connect as the client id is already in use. Retry with a unique client id. "
         "(code 326)"},
        {"refusal then close",
         [](FakeTwsServer& s) {
             s.send({"176", "20240102 09:30:00 EST"});
             s.next_message();
             // The reason arrives just ahead of the close, and the failure has to carry it instead
             // of reporting only a closed connection.
             s.send(FakeTwsServer::error_message(-1, error_code::CANNOT_CONNECT, "API disabled"));
             s.drop_client();
         },
         "before it was ready: API disabled (code 502)"},
        {"no answer", [](FakeTwsServer&) {}, "Timed out after 0.3 s", 300ms},
    };
    // The server says nothing unasked, so the script of each case alone decides how the attempt
    // goes.
    FakeTwsServer::Options silent;
    silent.reply_to_handshake = false;
    silent.send_ready_messages = false;
    server = std::make_unique<FakeTwsServer>(silent);
    client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto done = connect_async(c.timeout);
        // Taking the handshake first makes sure that the script acts on this attempt's connection
        // and not on the one before.
        server->wait_for_handshake();
        c.script(*server);
        try {
            finish(done);
            ADD_FAILURE() << "connected";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected_text), std::string::npos) << e.what();
        }
        EXPECT_FALSE(on_loop([this] { return client->isConnected(); }));
    }
    // The event belongs to a connection that was ready, and none of these attempts got that far.
    EXPECT_EQ(events.count("disconnected"), 0u);

    // The same object connects once a server answers.
    server = std::make_unique<FakeTwsServer>();
    auto done = connect_async();
    finish(done);
    EXPECT_TRUE(on_loop([this] { return client->isConnected(); }));
}

TEST_F(ClientTest, NoServerListeningFailsAtOnce) {
    unsigned short port = 0;
    {
        // Opening a server and closing it again yields a port on which nobody is listening any
        // more.
        FakeTwsServer gone;
        port = gone.port();
    }
    client = make_client();
    auto c = client;
    auto done = start([c, port] { return c->connectAsync("127.0.0.1", port, 1, 10s, true); });
    EXPECT_THROW(finish(done), RuntimeError);
}

TEST_F(ClientTest, DisconnectRaisesTheEventOnceAndFailsPendingRequests) {
    connect();
    auto c = client;
    auto pending = start([c] {
        return c->qualifyContractsAsync(
            {std::make_shared<Contract>(Stock("AAPL", "SMART", "USD"))});
    });
    auto summary = start([c] { return c->accountSummaryAsync(); });
    auto positions = start([c] { return c->reqPositionsAsync(); });
    for (int i = 0; i < 3; ++i) server->next_message();  // the requests are out
    std::vector<std::string> during;
    on_loop([this, &during] {
        client->disconnectedEvent.connect([this, &during] {
            during.push_back(client->isConnected() ? "connected" : "not connected");
        });
        // The handler runs inside disconnect(), when the client already counts as not connected,
        // so its entry comes before "returned". The second call adds none.
        client->disconnect();
        during.push_back("returned");
        client->disconnect();  // no connection: nothing happens
    });
    EXPECT_EQ(during, (std::vector<std::string>{"not connected", "returned"}));
    EXPECT_EQ(events.count("disconnected"), 1u);
    // Every waiting request fails with the connection, long before its time limit.
    EXPECT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(summary.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(positions.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(finish(pending), RuntimeError);
    EXPECT_THROW(finish(summary), RuntimeError);
    EXPECT_THROW(finish(positions), RuntimeError);
    server->wait_for_client_close();
    // Without a connection the call itself throws, instead of handing out a ticker that would
    // never change.
    EXPECT_THROW(
        on_loop([this] { return client->reqMktData(contract(Stock("AAPL")), "", false, false); }),
        RuntimeError);
}

TEST_F(ClientTest, LostSocketRaisesTheEventOnceWhileTheHandlerDropsTheClient) {
    connect();
    auto c = client;
    auto pending = start([c] { return c->reqPositionsAsync(); });
    server->next_message();
    // Watches the client without keeping it alive, to show below that it really goes away.
    std::weak_ptr<TwsSocketClient> weak = client;
    on_loop([this] {
        // The owner's disconnect handler detaches everything and lets go of the client.
        client->disconnectedEvent.connect([this] {
            EventTestAccess::disconnect_all(client->pendingTickersEvent);
            EventTestAccess::disconnect_all(client->errorEvent);
            EventTestAccess::disconnect_all(client->accountSummaryEvent);
            EventTestAccess::disconnect_all(client->accountValueEvent);
            EventTestAccess::disconnect_all(client->pnlEvent);
            EventTestAccess::disconnect_all(client->positionEvent);
            EventTestAccess::disconnect_all(client->disconnectedEvent);
            // Gives up the fixture's reference in the middle of the client's own dispatch, so the
            // client must last until that dispatch is over.
            client.reset();
        });
    });
    // This reference has to go as well, or the weak pointer could never expire.
    c.reset();
    server->drop_client();
    EXPECT_THROW(finish(pending), RuntimeError);
    // Polled, because the last reference may be released a little after the pending request has
    // failed.
    EXPECT_TRUE(testing::eventually([&] { return on_loop([&] { return weak.expired(); }); }));
    EXPECT_EQ(events.count("disconnected"), 1u);
}

// The cause reaches the log at WARNING, the level at which the broker client's logger is held.
TEST_F(ClientTest, BadFrameLengthEndsTheConnectionWithItsCauseLogged) {
    struct Case {
        std::string prefix;
        const char* logged;
    };
    // The prefix is a four-byte length, high byte first, so a leading 1 means 16777216. The
    // explicit size of 4 keeps the zero bytes, at which a string made from the plain literal would
    // end.
    const std::vector<Case> cases = {
        {std::string("\0\0\0\0", 4), "Bad message length 0"},
        {std::string("\x01\0\0\0", 4), "Bad message length 16777216"},
    };
    std::size_t ended = 0;
    for (const auto& c : cases) {
        testing::LogCapture log;
        connect();
        server->send_raw(c.prefix);
        // The event record carries over from one case to the next, so the expected count grows by
        // one each round.
        ++ended;
        EXPECT_TRUE(testing::eventually([&] { return events.count("disconnected") == ended; }))
            << c.logged;
        EXPECT_FALSE(on_loop([this] { return client->isConnected(); }));
        EXPECT_TRUE(log.wait_for(std::string("WARNING   tws  Connection to TWS/IB Gateway lost: ") +
                                 c.logged));
        // Let go on the loop, so that the release cannot overlap with work of the client running
        // there.
        on_loop([this] { client.reset(); });
    }
}

}  // namespace
}  // namespace tickwell::tws
