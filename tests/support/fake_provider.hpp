#pragma once

#include "common/event_loop.hpp"
#include "providers/base.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tickwell::testing {

// A scriptable market-data provider for the server, menu-bar and host tests. Each
// asynchronous operation is logged and then follows its scripted outcome; reads return
// what the test set; the fire_* helpers call the callback slots on a thread of the fake's
// own, the way a real provider calls them on its broker thread. Thread-safe.
//
// It keeps what the real provider keeps: a subscribe registers its name (and an account's
// requested fields) before it may wait or fail, unless the provider refuses it up front (an
// invalid-argument outcome given directly; one given when a waiting call is released comes
// after the registration, as a symbol that the broker cannot qualify does); an unsubscribe
// lets go at once, whatever follows; a workstation that drops and comes back changes nothing.
// With yields set, every call gives way to the caller's loop before it takes effect and again
// before it returns, as a call that crosses to the provider's own loop and back does. Bridged,
// calls cross to that loop as the real provider's do: they take effect there in the order
// they were made, and each comes back to its caller as a step posted to the caller's loop.
class FakeProvider final : public providers::MarketDataProvider {
public:
    enum class Op {
        connect,
        disconnect,
        subscribe,
        unsubscribe,
        subscribe_account,
        unsubscribe_account,
        subscribe_pnl,
        unsubscribe_pnl,
        subscribe_position,
        unsubscribe_position,
    };

    struct Outcome {
        // `cancelled` is no script: it is how a waiting call learns that its caller was
        // cancelled.
        enum class Kind { succeed, invalid_argument, error, wait, cancelled };
        Kind kind = Kind::succeed;
        std::string text;

        static Outcome succeed() { return {}; }
        // Fails with InvalidArgumentError(text): the client's own error, refused before
        // anything is registered.
        static Outcome invalid_argument(std::string text) {
            return {Kind::invalid_argument, std::move(text)};
        }
        // Fails with RuntimeError(text): an internal error, after registering.
        static Outcome error(std::string text) { return {Kind::error, std::move(text)}; }
        // Waits until release() and then follows the outcome given there; a cancellation of
        // the caller ends the wait, and what the call registered stays, as with the real
        // provider.
        static Outcome wait() { return {Kind::wait, {}}; }
    };

    // One logged call: the operation and its arguments in order; an absent argument is
    // absent, a field list is kept as given.
    struct Call {
        Op op;
        std::vector<std::optional<std::string>> args;
        providers::FieldList fields;

        // "subscribe AAPL", "subscribe_position DU1 -", "subscribe AAPL [bid,ask]".
        std::string describe() const;
    };

    struct Settings {
        std::string host = "127.0.0.1";
        int port = 7496;
        int client_id = 1;
        std::string fut_exchange = "CME";
    };

    FakeProvider();
    explicit FakeProvider(Settings settings);
    ~FakeProvider() override;

    static const char* op_name(Op op);

    // --- scripting -------------------------------------------------------------------
    // The outcome of every later call of `op`; with `argument`, only of calls whose first
    // argument is exactly that text (these take precedence).
    void set_outcome(Op op, Outcome outcome, std::optional<std::string> argument = std::nullopt);
    // Resumes every call of `op` that waits, in the order they began, with `then`.
    // Returns how many were released.
    std::size_t release(Op op, Outcome then = Outcome::succeed());
    std::size_t waiting(Op op) const;

    // The keys (texts trimmed and upper-cased) that the subscribe operation `op` registered
    // and no later unsubscribe of the same kind let go of.
    std::set<std::string> kept(Op op) const;
    // The requested fields (lower-cased) that the provider keeps for an account key.
    std::set<std::string> kept_fields(const std::string& account_key) const;
    // Every call gives way to its caller's loop for 0 to `most` quarters of a millisecond, as a
    // seeded generator picks, before it takes effect and again before it returns.
    void set_yields(unsigned seed, unsigned most);
    // Every later call crosses to the fake's own loop, takes effect there in call order (with
    // yields set, it gives way there before it returns) and comes back to its caller by a step
    // posted to the caller's loop; a cancellation of the caller reaches it there.
    void set_bridged(bool bridged);
    // Holds up the fake's own loop until the returned function is called: bridged calls,
    // releases of waiting calls and callbacks queue there meanwhile, in order.
    std::function<void()> hold_own_loop();
    // Calls that have begun and not yet returned.
    std::size_t in_flight() const;

    std::vector<Call> calls() const;
    std::vector<std::string> call_descriptions() const;
    void clear_calls();

    void set_connected(bool connected);
    void set_snapshot(const std::string& symbol, std::optional<Json> snapshot);
    void set_account_snapshot(const std::string& account, std::optional<Json> snapshot);
    void set_pnl_snapshot(const std::string& account, std::optional<Json> snapshot);
    void set_position_snapshot(const std::string& account, const std::string& symbol,
                               std::optional<Json> snapshot);
    void set_subscribed_symbols(std::vector<std::string> symbols);
    void set_subscribed_accounts(std::vector<std::string> accounts);
    void set_diagnostics(Json diagnostics);
    // get_diagnostics() throws RuntimeError(text) while set.
    void set_diagnostics_error(std::optional<std::string> text);

    // --- callbacks, fired on the fake's own thread; each returns once the slot returned --
    void fire_tick(const std::string& symbol, Json fields);
    void fire_connected();
    void fire_disconnected();
    void fire_account(const std::string& account, Json fields);
    void fire_position(const std::string& account, const std::string& symbol, Json fields);
    void fire_pnl(const std::string& account, Json fields);
    // A refusal, InvalidArgumentError(message).
    void fire_subscription_refused(providers::RefusedKind kind, const std::string& name,
                                   const std::string& message);

    // --- MarketDataProvider ----------------------------------------------------------
    const std::string& host() const override { return settings_.host; }
    int port() const override { return settings_.port; }
    int client_id() const override { return settings_.client_id; }
    const std::string& fut_exchange() const override { return settings_.fut_exchange; }

    boost::asio::awaitable<void> connect() override;
    boost::asio::awaitable<void> disconnect() override;
    bool is_connected() const override;

    boost::asio::awaitable<void> subscribe(
        std::string symbol, providers::FieldList fields,
        providers::Requester requester = providers::NO_REQUESTER) override;
    boost::asio::awaitable<void> unsubscribe(
        std::string symbol, providers::Requester requester = providers::NO_REQUESTER) override;
    std::optional<Json> get_snapshot(const std::string& symbol) const override;

    boost::asio::awaitable<void> subscribe_account(
        std::string account, providers::FieldList fields,
        providers::Requester requester = providers::NO_REQUESTER) override;
    boost::asio::awaitable<void> unsubscribe_account(
        std::string account, providers::FieldList fields = std::nullopt,
        providers::Requester requester = providers::NO_REQUESTER) override;
    std::optional<Json> get_account_snapshot(const std::string& account) const override;

    boost::asio::awaitable<void> subscribe_pnl(
        std::string account, providers::Requester requester = providers::NO_REQUESTER) override;
    boost::asio::awaitable<void> unsubscribe_pnl(
        std::string account, providers::Requester requester = providers::NO_REQUESTER) override;
    std::optional<Json> get_pnl_snapshot(const std::string& account) const override;

    boost::asio::awaitable<void> subscribe_position(
        std::string account, std::optional<std::string> symbol,
        providers::Requester requester = providers::NO_REQUESTER) override;
    boost::asio::awaitable<void> unsubscribe_position(
        std::string account, std::optional<std::string> symbol,
        providers::Requester requester = providers::NO_REQUESTER) override;
    std::optional<Json> get_position_snapshot(const std::string& account,
                                              const std::string& symbol) const override;

    std::vector<std::string> subscribed_symbols() const override;
    std::vector<std::string> subscribed_accounts() const override;
    Json get_diagnostics() const override;

private:
    struct Waiter {
        std::uint64_t id;
        Op op;
        std::function<void(Outcome)> resume;
    };

    // Logs the call and carries out its outcome, on the caller's loop or, bridged, on the
    // fake's own.
    boost::asio::awaitable<void> perform(Call call);
    boost::asio::awaitable<void> take_effect(Call call);
    std::shared_ptr<EventLoop> own_loop();
    Outcome outcome_for(const Call& call) const;
    // Adds or drops what a subscribe or unsubscribe registers in kept() and kept_fields().
    void record_registration(const Call& call);
    boost::asio::awaitable<Outcome> wait_for_release(Op op);
    boost::asio::awaitable<void> give_way();
    void on_fake_thread(std::function<void()> fn);

    Settings settings_;
    mutable std::mutex mutex_;
    std::map<Op, Outcome> outcomes_;
    std::map<std::pair<Op, std::string>, Outcome> argument_outcomes_;
    std::vector<Waiter> waiters_;
    std::uint64_t last_waiter_ = 0;
    std::vector<Call> calls_;
    std::map<Op, std::set<std::string>> kept_;
    std::map<std::string, std::set<std::string>> kept_fields_;
    std::mt19937 yields_;
    unsigned most_yields_ = 0;
    std::size_t in_flight_ = 0;
    bool bridged_ = false;
    bool connected_ = false;
    std::map<std::string, Json> snapshots_;
    std::map<std::string, Json> account_snapshots_;
    std::map<std::string, Json> pnl_snapshots_;
    std::map<std::pair<std::string, std::string>, Json> position_snapshots_;
    std::vector<std::string> subscribed_symbols_;
    std::vector<std::string> subscribed_accounts_;
    Json diagnostics_ = Json::object();
    std::optional<std::string> diagnostics_error_;
    std::shared_ptr<EventLoop> thread_loop_;
};

}  // namespace tickwell::testing
