#pragma once

#include "common/event_loop.hpp"
#include "common/json.hpp"
#include "providers/ibkr_provider.hpp"
#include "support/eventually.hpp"
#include "support/fake_tws_client.hpp"
#include "support/manual_clock.hpp"
#include "support/settled_outcome.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tickwell::providers {

// Reaches into the provider for what its public face does not show.
struct IBKRProviderTestAccess {
    static std::vector<tws::TickerPtr> tickers(const IBKRProvider& provider,
                                               const std::string& key) {
        const auto* entry = provider._subscriptions.find(key);
        return entry == nullptr ? std::vector<tws::TickerPtr>{}
                                : detail::_iter_subscription_tickers(*entry);
    }
    static bool registered(const IBKRProvider& provider, const std::string& key) {
        return provider._subscriptions.find(key) != nullptr;
    }
    static bool starting(const IBKRProvider& provider, const std::string& key) {
        return provider._starts.contains(key);
    }
    static std::string display_form(const IBKRProvider& provider, const std::string& key) {
        return provider._display_form(key);
    }
    // How many instruments have a display form stored.
    static std::size_t display_forms(const IBKRProvider& provider) {
        return provider._canonical_to_original.size();
    }
    // Broker loop only: the accounts whose positions, and whose P&L, are watched.
    static std::set<std::string> position_accounts(const IBKRProvider& provider) {
        return provider._position_account_subscriptions;
    }
    static std::set<std::string> pnl_accounts(const IBKRProvider& provider) {
        std::set<std::string> accounts;
        for (const auto& [account, request] : provider._pnl_subscriptions) accounts.insert(account);
        return accounts;
    }
    // Broker loop only: the client keys of every symbol text that holds an instrument.
    static std::set<std::string> held_texts(const IBKRProvider& provider) {
        std::set<std::string> texts;
        for (const auto& [key, held] : provider._symbol_texts._holds) {
            for (const auto& [client_key, text] : held) texts.insert(client_key);
        }
        return texts;
    }
    static bool failed(const IBKRProvider& provider, const std::string& key) {
        return provider._failed_subscriptions.contains(key);
    }
    static std::optional<double> last_tick_ts(const IBKRProvider& provider) {
        return provider._last_tick_ts;
    }
    static std::optional<double> last_ib_error_ts(const IBKRProvider& provider) {
        return provider._last_ib_error_ts;
    }
    // Calls the ticker handler directly, so that a test sees whatever escapes it.
    static void handle_tickers(IBKRProvider& provider, const std::vector<tws::TickerPtr>& tickers) {
        provider._on_pending_tickers(tickers);
    }
    // Makes merging into the key's snapshot fail.
    static void break_snapshot(IBKRProvider& provider, const std::string& key) {
        provider._snapshots[key] = Json::array();
    }
};

}  // namespace tickwell::providers

namespace tickwell::testing {

// A JSON value as its compact text.
inline std::string compact(const Json& value) { return json::write(value, json::Style::Compact); }

// The error text of what `run` does, which must fail with E.
template <class E, class Run>
std::string failure_text(Run&& run) {
    try {
        run();
    } catch (const E& error) {
        return error.what();
    }
    ADD_FAILURE() << "the operation did not fail as expected";
    return {};
}

// A provider on a real broker loop, called from a second loop, with fake clients and a
// manual clock. Ticks handed to on_tick are recorded, and every callback as a line of text
// ("tick AAPL {...}", "account U1 {...}", "pnl U1 {...}", "position U1 AAPL {...}",
// "refused symbol XYZ: <why>" (or account, position), "connected", "disconnected").
class ProviderTest : public ::testing::Test {
protected:
    using Access = providers::IBKRProviderTestAccess;

    struct Tick {
        std::string symbol;
        Json fields;
    };

    void SetUp() override {
        broker = EventLoop::start_thread("ib-test");
        caller = EventLoop::start_thread("caller-test");
        provider = std::make_unique<providers::IBKRProvider>(
            providers::IBKRSettings{}, [this] { return make_client(); }, clock);
        provider->use_broker_loop(broker);
        provider->on_tick = [this](const std::string& symbol, Json fields) {
            record("tick " + symbol, fields);
            const std::lock_guard lock(ticks_mutex);
            tick_log.push_back({symbol, std::move(fields)});
        };
        provider->on_account = [this](const std::string& account, Json fields) {
            record("account " + account, fields);
        };
        provider->on_pnl_subscription = [this](const std::string& account, Json fields) {
            record("pnl " + account, fields);
        };
        provider->on_position = [this](const std::string& account, const std::string& symbol,
                                       Json fields) {
            record("position " + account + " " + symbol, fields);
        };
        provider->on_subscription_refused = [this](providers::RefusedKind kind,
                                                   const std::string& name,
                                                   const std::exception_ptr& failure) {
            record(refused_label(kind) + name + ": " + exception_text(failure));
        };
        provider->on_connected = [this] { record("connected"); };
        provider->on_disconnected = [this] { record("disconnected"); };
    }

    void TearDown() override {
        on_broker([this] { provider.reset(); });
        broker->close();
        caller->close();
    }

    std::shared_ptr<tws::ITwsClient> make_client() {
        clients.push_back(FakeTwsClient::create());
        return clients.back();
    }

    FakeTwsClient& client() { return *clients.back(); }

    // Runs `fn` on the broker loop and waits for its result.
    template <class F>
    auto on_broker(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        broker->post([&task] { task(); });
        return result.get();
    }

    // Starts an operation on the caller's loop.
    std::future<void> start(boost::asio::awaitable<void> operation) {
        return boost::asio::co_spawn(caller->executor(), std::move(operation),
                                     boost::asio::use_future);
    }

    void run(boost::asio::awaitable<void> operation) {
        auto done = start(std::move(operation));
        outcome(done);
    }

    // The outcome of a started operation, taken once the loops have let go of it.
    void outcome(std::future<void>& operation) { settled_outcome(operation, {caller, broker}); }

    // The error text of an operation that must fail with E.
    template <class E>
    std::string failure(boost::asio::awaitable<void> operation) {
        return failure_text<E>([&] { run(std::move(operation)); });
    }

    // Connects the provider and forgets what that asked of the client and the callbacks.
    void connect() {
        run(provider->connect());
        client().clear_calls();
        clear_lines();
    }

    // The connection ends as if the broker went away: waiting calls fail and the provider
    // handles the loss (and takes a new client).
    void lose_connection() {
        on_broker([this] { client().simulate_disconnect(); });
    }

    static std::string refused_label(providers::RefusedKind kind) {
        switch (kind) {
            case providers::RefusedKind::instrument:
                return "refused symbol ";
            case providers::RefusedKind::account:
                return "refused account ";
            case providers::RefusedKind::position:
                return "refused position ";
        }
        return "refused ";
    }

    void record(const std::string& what, const Json& fields = Json()) {
        const std::lock_guard lock(ticks_mutex);
        callback_lines.push_back(
            fields.is_null() ? what : what + " " + json::write(fields, json::Style::Compact));
    }

    std::vector<std::string> lines() {
        const std::lock_guard lock(ticks_mutex);
        return callback_lines;
    }

    void clear_lines() {
        const std::lock_guard lock(ticks_mutex);
        callback_lines.clear();
    }

    std::vector<Tick> recorded_ticks() {
        const std::lock_guard lock(ticks_mutex);
        return tick_log;
    }

    using Args = std::vector<std::string>;

    // The arguments of each call of that name on the current client.
    std::vector<Args> args_of(const std::string& name) {
        std::vector<Args> out;
        for (const auto& call : client().calls_named(name)) out.push_back(call.args);
        return out;
    }

    std::vector<std::string> call_names() {
        std::vector<std::string> names;
        for (const auto& call : client().calls()) names.push_back(call.name);
        return names;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<EventLoop> broker;
    std::shared_ptr<EventLoop> caller;
    std::vector<std::shared_ptr<FakeTwsClient>> clients;
    std::unique_ptr<providers::IBKRProvider> provider;

    std::mutex ticks_mutex;
    std::vector<Tick> tick_log;
    std::vector<std::string> callback_lines;
};

}  // namespace tickwell::testing
