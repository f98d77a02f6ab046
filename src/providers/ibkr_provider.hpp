#pragma once

#include "common/clock.hpp"
#include "common/event_loop.hpp"
#include "common/json.hpp"
#include "common/log_rate.hpp"
#include "common/ordered_map.hpp"
#include "common/shared_outcome.hpp"
#include "providers/base.hpp"
#include "providers/ibkr_account_records.hpp"
#include "providers/ibkr_limits.hpp"
#include "providers/ibkr_subscriptions.hpp"
#include "providers/ibkr_symbol_texts.hpp"
#include "providers/instruments.hpp"
#include "providers/positions.hpp"
#include "providers/symbols.hpp"
#include "tws/tws_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tickwell::providers {

namespace detail {

// Generic tick list of every market-data request but crypto's.
inline constexpr std::string_view GENERIC_TICKS = "233";
// The price and size fields that a connection loss hands out as null, in payload order.
inline constexpr std::array<std::string_view, 14> TICK_FIELDS{
    "bid",    "ask",     "last",    "close",    "open",    "high",    "low",
    "volume", "bidsize", "asksize", "lastsize", "bidlots", "asklots", "lastlots"};

}  // namespace detail

struct IBKRSettings {
    std::string host = "127.0.0.1";
    int port = 7497;
    int client_id = 1;
    // Exchange of a futures symbol that names none.
    std::string fut_exchange = std::string(detail::DEFAULT_FUT_EXCHANGE);
};

// Makes our own socket client of the broker's API.
tws::TwsClientFactory default_tws_client_factory();

// The broker provider. Its work runs on one loop, the broker loop: the loop handed to
// use_broker_loop, or else the loop of the first connect attempt. Until one is known, the
// asynchronous operations run on their caller's loop; afterwards they are carried to the
// broker loop and their result or error comes back unchanged. The client's events, and with
// them every callback, run on the broker loop. The synchronous reads may be called from any
// thread: they copy under a small mutex that is never held across a wait, a callback or a
// client call.
class IBKRProvider final : public MarketDataProvider {
public:
    explicit IBKRProvider(IBKRSettings settings = {},
                          tws::TwsClientFactory client_factory = default_tws_client_factory(),
                          std::shared_ptr<const Clock> clock = system_clock());
    ~IBKRProvider() override;

    IBKRProvider(const IBKRProvider&) = delete;
    IBKRProvider& operator=(const IBKRProvider&) = delete;

    // Fixes the broker loop before any connect; the loop must run as long as the provider.
    void use_broker_loop(std::shared_ptr<EventLoop> loop);

    const std::string& host() const override { return _settings.host; }
    int port() const override { return _settings.port; }
    int client_id() const override { return _settings.client_id; }
    const std::string& fut_exchange() const override { return _settings.fut_exchange; }

    boost::asio::awaitable<void> connect() override;
    boost::asio::awaitable<void> disconnect() override;
    // True once a connect has completed: the connection is up, everything registered has been
    // requested again and on_connected has been called. So the readers (the status route, the
    // keeper, the menu) and the clients' status message agree on when the connection came.
    bool is_connected() const override { return _connect_complete.load(); }

    boost::asio::awaitable<void> subscribe(std::string symbol, FieldList fields = {},
                                           Requester requester = NO_REQUESTER) override;
    boost::asio::awaitable<void> unsubscribe(std::string symbol,
                                             Requester requester = NO_REQUESTER) override;
    std::optional<Json> get_snapshot(const std::string& symbol) const override;

    boost::asio::awaitable<void> subscribe_account(std::string account, FieldList fields = {},
                                                   Requester requester = NO_REQUESTER) override;
    boost::asio::awaitable<void> unsubscribe_account(std::string account,
                                                     FieldList fields = std::nullopt,
                                                     Requester requester = NO_REQUESTER) override;
    std::optional<Json> get_account_snapshot(const std::string& account) const override;

    boost::asio::awaitable<void> subscribe_pnl(std::string account,
                                               Requester requester = NO_REQUESTER) override;
    boost::asio::awaitable<void> unsubscribe_pnl(std::string account,
                                                 Requester requester = NO_REQUESTER) override;
    std::optional<Json> get_pnl_snapshot(const std::string& account) const override;

    boost::asio::awaitable<void> subscribe_position(std::string account,
                                                    std::optional<std::string> symbol = {},
                                                    Requester requester = NO_REQUESTER) override;
    boost::asio::awaitable<void> unsubscribe_position(std::string account,
                                                      std::optional<std::string> symbol = {},
                                                      Requester requester = NO_REQUESTER) override;
    std::optional<Json> get_position_snapshot(const std::string& account,
                                              const std::string& symbol) const override;

    std::vector<std::string> subscribed_symbols() const override;
    std::vector<std::string> subscribed_accounts() const override;
    Json get_diagnostics() const override;

private:
    friend struct IBKRProviderTestAccess;

    // A time on the clock's monotonic scale.
    using MonotonicTime = std::chrono::duration<double>;

    struct FailedSubscription {
        MonotonicTime retry_at{};
        std::string message;
    };

    enum class StartOutcome {
        started,
        // The key was forgotten, or the connection changed, while the start waited: it
        // requested nothing and stored nothing.
        abandoned,
        // Nobody held the key any more: the start was cancelled where it waited, and stored
        // nothing.
        cancelled,
    };

    // What began a start: a subscribe, or the request of a registered key at connect.
    enum class StartedBy { subscribe, connect };

    // A start under way, a task of its own. Every subscribe of its key, the one that began it
    // included, waits for its outcome and shares it: the start's error, or none when it
    // succeeded or gave up.
    struct StartUnderWay {
        std::uint64_t ticket = 0;
        StartedBy started_by = StartedBy::subscribe;
        std::shared_ptr<SharedOutcome> outcome;
        // Emitted once nobody holds the key any more: the start gives up, and its request, if it
        // still waits for its turn on the line, is never sent.
        std::shared_ptr<boost::asio::cancellation_signal> cancel;
    };

    using RequestedFields = std::set<std::string>;

    // --- loop bridge (ibkr_loop_bridge.cpp) ---
    std::shared_ptr<EventLoop> _broker_loop() const;
    // Makes the loop on which the caller runs the broker loop; the first step of a connect.
    void _record_broker_loop();
    boost::asio::awaitable<void> _run_on_ib_loop(
        std::function<boost::asio::awaitable<void>()> coro_factory);

    // --- connecting and disconnecting (ibkr_connection.cpp) ---
    boost::asio::awaitable<void> _do_connect();
    boost::asio::awaitable<void> _connect_attempt_body();
    boost::asio::awaitable<void> _do_disconnect();
    // The connection is open: marks the provider connected and hooks its handlers to the
    // client's events.
    void _on_connection_established();
    void _attach_handlers();
    void _detach_handlers();
    // Throws when the connection of `generation` has ended.
    void _require_connection(std::uint64_t generation) const;

    // --- requests again at connect (ibkr_resubscribe.cpp) ---
    // Requests everything registered again, side by side, on the connection that has just come
    // up; completes when every request has succeeded, failed or run out of time. Each failure
    // is logged for its own item and, unless the connection ended, handed to its holders.
    boost::asio::awaitable<void> _resubscribe_all();
    boost::asio::awaitable<void> _resubscribe_instrument(std::string key);
    boost::asio::awaitable<void> _restart_instrument(std::string key);
    boost::asio::awaitable<void> _resubscribe_account(std::string account);
    boost::asio::awaitable<void> _resubscribe_pnl();
    boost::asio::awaitable<void> _resubscribe_positions();
    // The lane on which a connect requests a name again: the own lane for whoever subscribed it
    // last, so that the names of different requesters take turns.
    static tws::Lane _connect_lane(const std::unordered_map<std::string, tws::Lane>& lanes,
                                   const std::string& name);
    // Hands the failure of a registration's request, which no subscribe waits for, to the
    // user's callback.
    void _refuse(RefusedKind kind, const std::string& name, const std::exception_ptr& failure);
    // --- connection loss (ibkr_connection_loss.cpp) ---
    void _on_disconnected();
    void _send_null_ticks(const std::vector<std::string>& keys);
    void _send_null_account_values();
    void _send_null_positions();

    // --- market-data subscriptions (ibkr_market_data.cpp) ---
    InstrumentSpec _spec_for_symbol(std::string_view symbol) const;
    std::string _canonical_key_for_symbol(std::string_view symbol) const;
    // The display form of a key, or the key itself when none is stored.
    const std::string& _display_form(const std::string& key) const;
    void _set_display_form(const std::string& key, const std::string& symbol);
    boost::asio::awaitable<void> _subscribe_on_loop(std::string symbol, FieldList fields,
                                                    tws::Lane lane);
    // Starts the key's streams as a task of its own on the caller's loop (the broker loop) and
    // returns the outcome that its subscribes share. A start that a subscribe began records
    // its failure for the cool-down.
    std::shared_ptr<SharedOutcome> _start_subscription(
        std::string canonical_key, tws::Contract contract, StartedBy started_by, tws::Lane lane,
        const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<StartOutcome> _qualify_and_request(std::string canonical_key,
                                                              tws::Contract contract,
                                                              std::uint64_t ticket, tws::Lane lane);
    void _start_ended(const std::string& key, const StartUnderWay& start, std::exception_ptr error,
                      StartOutcome outcome);
    SubscriptionEntry _request_crypto_streams(tws::ITwsClient& client,
                                              const tws::ContractPtr& contract,
                                              const std::string& label, tws::Lane lane);
    MonotonicTime _monotonic_now() const;
    // Records the failure of a start for its cool-down, and drops the records whose
    // cool-down has passed, with the display forms that only they kept.
    void _record_failure(const std::string& key, std::string message);
    // Drops the key's display form when nothing holds the key any more.
    void _forget_unused_display_form(const std::string& key);
    boost::asio::awaitable<void> _unsubscribe_on_loop(std::string symbol, tws::Lane lane);

    // --- ticker events (ibkr_ticker_events.cpp) ---
    void _on_pending_tickers(const std::vector<tws::TickerPtr>& tickers);
    void _on_ib_error(int req_id, int error_code, const std::string& error_string,
                      const tws::ContractPtr& contract);
    // The key of the subscription that holds the ticker of a request id, or null.
    const std::string* _key_for_req_id(int req_id) const;

    // --- account subscriptions (ibkr_accounts.cpp) ---
    boost::asio::awaitable<void> _subscribe_account_on_loop(std::string account, FieldList fields,
                                                            tws::Lane lane);
    boost::asio::awaitable<void> _unsubscribe_account_on_loop(std::string account,
                                                              FieldList fields);
    boost::asio::awaitable<void> _ensure_account_subscription(std::string account, tws::Lane lane);
    boost::asio::awaitable<void> _ensure_account_summary_subscription(tws::Lane lane);
    boost::asio::awaitable<void> _ensure_all_account_update_subscriptions(tws::Lane lane);
    boost::asio::awaitable<void> _ensure_account_update_subscription(std::string account,
                                                                     tws::Lane lane);
    // Throws the refusal of a named account outside the connection's managed list (when the
    // connection names one); ALL is never refused.
    void _require_managed(const std::string& account) const;
    // Throws, as the caller's error, the refusal that a request of `lane` would meet now for
    // want of room in the lane's queue.
    void _require_lane_room(tws::Lane lane) const;
    void _spawn_account_update_request(const boost::asio::any_io_executor& executor,
                                       const std::string& account, tws::Lane lane);
    void _on_account_update_subscription_started(const std::string& account,
                                                 std::uint64_t generation,
                                                 const std::exception_ptr& error);
    std::vector<std::string> _managed_accounts_for_updates() const;

    // --- account values and the ALL aggregate (ibkr_account_values.cpp) ---
    void _on_account_summary(const tws::AccountValue& row);
    std::vector<std::string> _resolve_account_targets(const std::string& source_account) const;
    void _emit_aggregated_all_account(const std::string& field);
    void _emit_cached_account_snapshot(const std::string& account);
    // The tags requested for an account, or null when it takes every tag.
    const RequestedFields* _requested_fields(const std::string& account) const;
    void _merge_account_snapshot(const std::string& account, const Json& record);
    // A copy, taken under the state mutex, of the record of the normalised account.
    std::optional<Json> _copy_for_account(const std::unordered_map<std::string, Json>& records,
                                          const std::string& account) const;

    // --- P&L (ibkr_pnl.cpp) ---
    boost::asio::awaitable<void> _subscribe_pnl_on_loop(std::string account, tws::Lane lane);
    boost::asio::awaitable<void> _unsubscribe_pnl_on_loop(std::string account, tws::Lane lane);
    void _ensure_pnl_subscription(const std::string& account, tws::Lane lane);
    void _on_pnl(const tws::PnL& pnl);

    // --- positions (ibkr_positions.cpp) ---
    boost::asio::awaitable<void> _subscribe_position_on_loop(std::string account,
                                                             std::optional<std::string> symbol,
                                                             tws::Lane lane);
    boost::asio::awaitable<void> _unsubscribe_position_on_loop(std::string account,
                                                               std::optional<std::string> symbol);
    boost::asio::awaitable<void> _ensure_positions_subscription(tws::Lane lane);
    void _on_position_update(const tws::Position& position);
    void _emit_cached_positions(const std::string& account);

    const IBKRSettings _settings;
    const tws::TwsClientFactory _client_factory;
    const std::shared_ptr<const Clock> _clock;
    // Held by the provider alone: background work that outlives it sees it expire.
    const std::shared_ptr<const bool> _lifetime = std::make_shared<const bool>(true);
    // The bound on the failure lines of requests whose number clients decide: the requests at
    // connect, and the update streams of the accounts they subscribe.
    log::LineRate _request_failure_lines;

    // Guards what the synchronous reads copy: _loop, _subscriptions, _canonical_to_original,
    // _starts, _failed_subscriptions, _snapshots, _account_subscriptions,
    // _account_snapshots, _pnl_snapshots, _position_snapshots and the event times. Apart
    // from use_broker_loop, only the broker loop writes them: under the mutex, while its own
    // reads go without it.
    mutable std::mutex _state_mutex;

    std::shared_ptr<tws::ITwsClient> _ib;
    std::vector<std::function<void()>> _handler_detachers;
    // The connection is up: from here on subscribes request their streams at once.
    std::atomic<bool> _connected{false};
    // The connect on the connection that is up has completed (is_connected).
    std::atomic<bool> _connect_complete{false};
    // Counts connections that ended; work that waited across a change drops its result.
    std::uint64_t _connection_generation = 0;
    // The connection attempt under way, which a second connect waits for.
    std::shared_ptr<SharedOutcome> _connect_attempt;
    // A disconnect was asked for and no connection attempt has begun since: the end of the
    // connection, or of the attempt, is the user's doing, not a fault.
    bool _disconnect_requested = false;
    std::shared_ptr<EventLoop> _loop;

    // Market data, by instrument key.
    std::unordered_map<std::string, std::string> _canonical_to_original;
    SubscriptionTable _subscriptions;
    // Keys whose start is under way. Only the starts that a subscribe began count as pending
    // subscriptions.
    std::unordered_map<std::string, StartUnderWay> _starts;
    std::uint64_t _last_start_ticket = 0;
    // In the order of their retry times, the oldest first.
    OrderedMap<std::string, FailedSubscription> _failed_subscriptions;
    std::unordered_map<std::string, Json> _snapshots;
    SymbolTextHolds _symbol_texts;
    // Per registered name, the lane of its latest subscribe: instruments, accounts, P&L.
    std::unordered_map<std::string, tws::Lane> _instrument_lanes;
    std::unordered_map<std::string, tws::Lane> _account_lanes;
    std::unordered_map<std::string, tws::Lane> _pnl_lanes;

    // Account values, by account name (trimmed, upper-cased; ALL is the aggregate).
    std::set<std::string> _account_subscriptions;
    std::unordered_map<std::string, RequestedFields> _account_requested_fields;
    // What each name was handed, merged.
    std::unordered_map<std::string, Json> _account_snapshots;
    // The latest values each broker account reported on this connection, in the order the
    // accounts first reported.
    AccountSources _source_account_snapshots;
    // Accounts whose update stream runs on this connection.
    std::set<std::string> _account_update_subscriptions;
    bool _account_summary_started = false;

    // P&L: account to its live broker record (null while only registered).
    std::map<std::string, std::shared_ptr<tws::PnL>> _pnl_subscriptions;
    std::unordered_map<std::string, Json> _pnl_snapshots;

    // Positions of the watched accounts.
    std::set<std::string> _position_account_subscriptions;
    OrderedMap<std::string, PositionMap> _position_snapshots;
    // Positions handed out as null at a connection loss: their next report goes out even
    // when unchanged.
    std::unordered_map<std::string, std::unordered_set<InstrumentSpec>> _nulled_positions;
    bool _positions_started = false;

    std::optional<double> _last_tick_ts;
    std::optional<double> _last_account_ts;
    std::optional<double> _last_position_ts;
    std::optional<double> _last_ib_error_ts;
};

}  // namespace tickwell::providers
