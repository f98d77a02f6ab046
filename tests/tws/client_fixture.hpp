/*
 * Lets the test thread drive a TwsSocketClient whose work runs on an event loop thread. connect()
 * starts a fake server, creates the client, records its events and completes the handshake. After
 * that, plain calls go through on_loop, which blocks for the result, and coroutines go through
 * start, whose future is handed to finish. Promises carry results and errors back to the test, and
 * a log guarded by a mutex carries the events.
 */
#pragma once

#include "common/event_loop.hpp"
#include "support/eventually.hpp"
#include "support/fake_tws_server.hpp"
#include "support/settled_outcome.hpp"
#include "tws/tws_socket_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace tickwell::tws {

using testing::FakeTwsServer;
using testing::Fields;
using namespace std::chrono_literals;

// What a client negotiated in its handshake.
struct TwsSocketClientTestAccess {
    static int server_version(const TwsSocketClient& client) {
        return client._session.server_version;
    }
    static std::string connection_time(const TwsSocketClient& client) {
        return client._session.connection_time;
    }
};

// Every event of a client as one line of text, recorded from the client's loop and read from
// the test thread.
class EventLog {
public:
    // The handlers keep a pointer to this log, so it must outlive the client's events. The texts
    // built here are what tests compare, and has() and count() match whole lines only.
    void attach(ITwsClient& client) {
        client.pendingTickersEvent.connect([this](const std::vector<TickerPtr>& tickers) {
            std::string line = "tickers";
            // Symbols keep the order of the vector: two tickers AAA and BBB give "tickers AAA
            // BBB".
            for (const auto& t : tickers) line += ' ' + t->contract->symbol;
            add(line);
        });
        client.errorEvent.connect(
            [this](int reqId, int code, const std::string& text, const ContractPtr& contract) {
                // An error without a contract ends in empty brackets, as in "error 7 200 text []".
                add(fmt::format("error {} {} {} [{}]", reqId, code, text,
                                contract ? contract->symbol : ""));
            });
        client.accountSummaryEvent.connect([this](const AccountValue& v) {
            add(fmt::format("summary {} {} {} {}", v.account, v.tag, v.value, v.currency));
        });
        client.accountValueEvent.connect([this](const AccountValue& v) {
            add(fmt::format("value {} {} {} {} {}", v.account, v.modelCode, v.tag, v.value,
                            v.currency));
        });
        client.pnlEvent.connect([this](const PnL& p) {
            add(fmt::format("pnl {} {} {} {}", p.account, p.dailyPnL, p.unrealizedPnL,
                            p.realizedPnL));
        });
        client.positionEvent.connect([this](const Position& p) {
            add(fmt::format("position {} {} {} {} {}", p.account, p.contract.symbol,
                            p.contract.secType, p.position, p.avgCost));
        });
        client.disconnectedEvent.connect([this] { add("disconnected"); });
    }

    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }

    // Returns a copy made under the lock, so callers can search it while the loop goes on
    // recording.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    bool has(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    // Waits until `line` was recorded.
    bool wait_for(const std::string& line) const {
        return testing::eventually([&] { return has(line); }, 10000ms);
    }

    std::size_t count(const std::string& line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Waits for a request and drops its result.
template <class T>
boost::asio::awaitable<void> ignoring_result(boost::asio::awaitable<T> request) {
    // Only the value is dropped; an exception from the request still reaches whoever awaits this.
    co_await std::move(request);
}

// A socket client on a loop thread of its own, talking to a FakeTwsServer.
class ClientTest : public ::testing::Test {
protected:
    // Disconnects and lets go of the client on its own loop, then closes the loop. This happens
    // before any member is destroyed, so the event log still exists if disconnecting raises an
    // event.
    ~ClientTest() override {
        if (loop) {
            on_loop([this] {
                if (client) client->disconnect();
                client.reset();
            });
            loop->close();
        }
    }

    // Runs `fn` on the client's loop and returns its result (or its exception).
    template <class F>
    auto on_loop(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        // Shared with the posted step, which may still run after the wait below has given up.
        // Never call this from the loop itself: the step could not start while the loop is blocked
        // here, and the wait would end in "loop did not answer".
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        loop->post([fn, promise]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    promise->set_value();
                } else {
                    promise->set_value(fn());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        if (future.wait_for(10s) != std::future_status::ready)
            throw std::runtime_error("loop did not answer");
        return future.get();
    }

    // Starts the coroutine that `make` returns on the client's loop; `cancel` (a slot of a
    // signal emitted on that loop) cancels it.
    template <class F>
    auto start(F make, boost::asio::cancellation_slot cancel = {}) {
        using Awaitable = decltype(make());
        using T = typename tickwell::detail::awaitable_value<Awaitable>::type;
        // Returns at once; the future becomes ready when the coroutine ends. The captures of make
        // live only as long as the posted step, so make should be a plain function that returns
        // the awaitable, as in connect_async, and not itself a coroutine that uses its captures
        // after a suspension.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        loop->post([this, make, promise, cancel]() mutable {
            // The two branches differ in the handler's signature: co_spawn passes only the
            // exception for a void coroutine, and the exception and a value for others. It takes
            // the cancellation slot from the handler, and the default slot is connected to no
            // signal, so such a coroutine cannot be cancelled this way.
            if constexpr (std::is_void_v<T>) {
                boost::asio::co_spawn(
                    loop->executor(), make(),
                    boost::asio::bind_cancellation_slot(cancel, [promise](std::exception_ptr e) {
                        if (e) {
                            promise->set_exception(e);
                        } else {
                            promise->set_value();
                        }
                    }));
            } else {
                boost::asio::co_spawn(loop->executor(), make(),
                                      boost::asio::bind_cancellation_slot(
                                          cancel, [promise](std::exception_ptr e, T value) {
                                              if (e) {
                                                  promise->set_exception(e);
                                              } else {
                                                  promise->set_value(std::move(value));
                                              }
                                          }));
            }
        });
        return future;
    }

    // Waits for a started coroutine; its error is taken once the loop has let go of it.
    template <class T>
    T finish(std::future<T>& future) {
        // The 15 s exceed the 10 s that connect_async allows by default, so a connection attempt
        // that hangs can report its own timeout first. The future is used up by this call and
        // cannot be finished twice.
        if (future.wait_for(15s) != std::future_status::ready)
            throw std::runtime_error("operation did not end");
        return testing::settled_outcome(future, {loop});
    }

    std::shared_ptr<TwsSocketClient> make_client() {
        auto c = TwsSocketClient::create(options);
        // Attached before any connection is made, so events raised during the handshake are
        // recorded too. The options are read when the client is created; a test that changes them
        // does so before calling connect().
        events.attach(*c);
        return c;
    }

    auto connect_async(std::chrono::steady_clock::duration timeout = 10s) {
        const unsigned short port = server->port();
        // The port and the client pointer are copied on the test thread, so the step on the loop
        // does not touch the fixture's members.
        auto c = client;
        return start(
            [c, port, timeout] { return c->connectAsync("127.0.0.1", port, 1, timeout, true); });
    }

    // A connected client; the startApi message is taken from the server.
    void connect(FakeTwsServer::Options server_options = {}) {
        server = std::make_unique<FakeTwsServer>(server_options);
        client = make_client();
        auto done = connect_async();
        finish(done);
        // Taking this message here means that the next one a test reads from the server is the
        // first that it caused itself.
        EXPECT_EQ(server->next_message(), (Fields{"71", "2", "1", ""}));
    }

    ContractPtr contract(Contract c) { return std::make_shared<Contract>(std::move(c)); }

    // A market-data request on the loop; returns the ticker.
    TickerPtr market_data(const ContractPtr& c, std::string ticks = "") {
        return on_loop([this, c, ticks] { return client->reqMktData(c, ticks, false, false); });
    }

    TwsSocketClientOptions options{{1000, 1s}};
    std::shared_ptr<EventLoop> loop = EventLoop::start_thread("tws-test");
    std::unique_ptr<FakeTwsServer> server;
    std::shared_ptr<TwsSocketClient> client;
    EventLog events;
};

}  // namespace tickwell::tws
