#pragma once

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "common/shared_outcome.hpp"
#include "providers/base.hpp"
#include "server/hold_book.hpp"
#include "server/http/app.hpp"
#include "server/key_releases.hpp"
#include "server/server_tasks.hpp"

#include <fmt/core.h>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tickwell {
class EventLoop;
}

namespace tickwell::server {

namespace http {
class WebSocket;
}  // namespace http

// One item of a client's request list, as the per-item flows read it (server/item_kind.hpp).
struct RequestItem;

namespace detail {
inline constexpr std::string_view APP_TITLE = "Tickwell";
inline constexpr std::string_view API_VERSION = "0.1.0";
inline constexpr std::string_view ADDIN_FOLDER = "excel-addin";
inline constexpr std::string_view DOCS_FOLDER = "docs";
inline constexpr int MARKET_BATCH_MIN_INTERVAL_MS = 150;

// The transport-security record before the host sets its own.
Json initial_tls_status();
// The record that a repair without a repair callback stores.
Json repair_tls_status();
}  // namespace detail

// The loopback front end of the spreadsheet add-in: the HTTP application with /status,
// /health, the WebSocket route /stream and the add-in's files, the per-connection holds, and
// the handlers that it installs into the provider's callback slots. One object per
// process; the host serves its app() on a new server thread at every start of the local
// server, and the object outlives those threads.
class TickwellServer {
public:
    struct Options {
        // The bundle's resource folder: add-in files in excel-addin/, optional pages in docs/.
        std::filesystem::path resource_dir;
        std::shared_ptr<const Clock> clock = system_clock();
        int market_batch_min_interval_ms = detail::MARKET_BATCH_MIN_INTERVAL_MS;
        // Caps on the distinct symbols, accounts and position interests that the clients
        // together may hold; a subscribe of a new name beyond one is refused.
        HoldLimits hold_limits = {};
    };

    // Takes over the provider's callback slots and builds the application. Throws
    // NotFoundError("Directory '<add-in folder>' does not exist") when the add-in folder is
    // missing; the slots then hold no-ops again.
    TickwellServer(providers::MarketDataProvider& provider, Options options);
    // Leaves no-ops in the provider's slots.
    ~TickwellServer();
    TickwellServer(const TickwellServer&) = delete;
    TickwellServer& operator=(const TickwellServer&) = delete;

    // The data source of every request; shared with the host and the menu bar.
    providers::MarketDataProvider& provider;
    const int market_batch_min_interval_ms;

    // The HTTP application, served at every start of the local server.
    std::shared_ptr<const http::App> app() const { return _app; }

    // Transport-security record: stored and handed out as copies (any thread).
    void set_tls_status(Json status);
    Json get_tls_status() const;
    void set_tls_repair_callback(std::function<Json()> callback);
    // Replaces the record with the callback's (or the repair record) and returns a copy; a
    // failing callback leaves the record as it was.
    Json repair_local_tls();

    // Readable from any thread.
    double start_time() const noexcept { return _start_time; }
    std::size_t client_count() const noexcept { return _client_count.load(); }
    std::size_t pending_market_symbol_count() const noexcept { return _pending_count.load(); }

    // Middleware: one log line per request except those for /status, within the bound of
    // request_lines().
    static http::Response log_requests(const http::Request& request, const http::Handler& next);

    // Route handlers.
    http::Response status(const http::Request& request) const;
    http::Response health(const http::Request& request) const;
    // One WebSocket connection from the handshake to its clean-up: records the server loop,
    // registers and greets the client, hands every text frame to _handle_ws_message, and
    // releases everything the connection held however it ends.
    boost::asio::awaitable<void> stream(std::shared_ptr<http::WebSocket> ws);
    // Ends the work that the server runs on this loop: stops the market flush worker, if one
    // runs, cancels every task of the server (the releases at the provider) and returns once
    // all have ended. Pending updates stay; the next update starts a new worker. The local
    // server runs it when it stops, once every connection has ended. Server loop only.
    boost::asio::awaitable<void> close();

private:
    friend struct TickwellServerTestAccess;
    struct FlushWorker;

    // Middleware: "Cache-Control: no-store" on every answer.
    static http::Response _no_cache(const http::Request& request, const http::Handler& next);

    // One client frame: the six request lists in their fixed order, one item at a time, with
    // replies to this client only. Throws for a frame that is not an object, a list key whose
    // value is no list, and a reply that could not be sent; the caller then ends the
    // connection.
    boost::asio::awaitable<void> _handle_ws_message(std::shared_ptr<http::WebSocket> ws,
                                                    std::string raw);
    // Gives up every hold of the connection and unsubscribes at the provider each key that
    // no other connection holds; a failed provider call is logged and the rest go on.
    boost::asio::awaitable<void> _release_ws_subscriptions(ConnectionId ws);

    // Provider callbacks, called on the provider's thread. Each does there only what needs
    // the provider's data and posts the rest to the recorded server loop; while no loop is
    // recorded, or the recorded one no longer runs, the event is dropped.
    void _on_tick(const std::string& symbol, Json fields);
    void _on_account(const std::string& account, Json fields);
    void _on_pnl_subscription(const std::string& account, Json pnl_fields);
    void _on_position(const std::string& account, const std::string& symbol, Json fields);
    void _on_provider_connected();
    void _on_provider_disconnected();

    // Hands one finished message, the same buffer, to every connected client's sender and
    // returns without waiting for any of them; clients whose send fails are taken out of the
    // client set. Server loop only.
    void _broadcast(const std::shared_ptr<const std::string>& message);

    // The loop of the latest WebSocket connection, or null before the first (any thread).
    std::shared_ptr<EventLoop> _recorded_loop() const;

    void _register_routes();
    void _install_provider_handlers();
    void _release_provider_slots();
    void _record_loop(std::shared_ptr<EventLoop> loop);
    void _add_client(const std::shared_ptr<http::WebSocket>& ws);
    void _remove_client(ConnectionId ws);

    // Items of the six request lists: one subscribe and one unsubscribe flow, driven by
    // what sets each kind of item apart.
    struct ItemKind;
    struct RequestList;
    static const ItemKind MARKET_ITEMS;
    static const ItemKind ACCOUNT_ITEMS;
    static const ItemKind POSITION_ITEMS;
    static const RequestList REQUEST_LISTS[6];
    boost::asio::awaitable<void> _subscribe_item(const ItemKind& kind,
                                                 std::shared_ptr<http::WebSocket> ws, Json item);
    boost::asio::awaitable<void> _unsubscribe_item(const ItemKind& kind,
                                                   std::shared_ptr<http::WebSocket> ws, Json item);
    // A WARNING about a client's item: its text or key, and the failure's text.
    using ItemLogLine = fmt::format_string<std::string, std::string>;
    // What the provider is to let go of for `requester` once holds have gone: the key when
    // `whole` (its last hold went), else only the account fields in `fields` that nobody
    // requests any more.
    struct LetGo {
        const ItemKind* kind;
        std::string key;
        bool whole = false;
        std::vector<std::string> fields;
        ConnectionId requester = 0;
    };
    // The one way in which the provider lets go of what the holds no longer name, after an
    // unsubscribe, a failed subscribe, the end of a connection or a refusal at connect. It is
    // started in the step that changed the holds, with nothing awaited in between, and runs as
    // a task of the server that no caller's cancellation cuts short, after any release of the
    // same key under way; it checks the holds again before each provider call: what another
    // connection holds again by then stays. A failure is logged with `failure_line` and
    // `subject`. Returns the release's end.
    std::shared_ptr<SharedOutcome> _start_release(LetGo what, ItemLogLine failure_line,
                                                  std::string subject);
    boost::asio::awaitable<void> _release_in_turn(KeyReleases::Turn turn, LetGo what,
                                                  ItemLogLine failure_line, std::string subject);
    // The kinds' parts at the provider: a subscribe that sends the client what the provider
    // already has, and an unsubscribe of a key that nobody holds any more, which returns its
    // failure.
    boost::asio::awaitable<void> _subscribe_market_at_provider(http::WebSocket& ws,
                                                               const RequestItem& request);
    boost::asio::awaitable<std::exception_ptr> _unsubscribe_market_at_provider(
        std::string key, ConnectionId requester);
    boost::asio::awaitable<void> _subscribe_account_at_provider(http::WebSocket& ws,
                                                                const RequestItem& request);
    boost::asio::awaitable<std::exception_ptr> _unsubscribe_account_and_pnl(std::string key,
                                                                            ConnectionId requester);
    boost::asio::awaitable<std::exception_ptr> _unsubscribe_account_fields(
        std::string key, std::vector<std::string> fields, ConnectionId requester);
    boost::asio::awaitable<void> _subscribe_position_at_provider(http::WebSocket& ws,
                                                                 const RequestItem& request);
    boost::asio::awaitable<std::exception_ptr> _unsubscribe_position_at_provider(
        std::string key, ConnectionId requester);
    // A registration that the workstation refused for good at connect: its holders get the
    // refusal as a subscribe made while connected would have, and let go of it.
    void _on_subscription_refused(providers::RefusedKind kind, const std::string& name,
                                  const std::exception_ptr& failure);
    void _refuse_on_loop(providers::RefusedKind kind, const std::string& name,
                         const std::exception_ptr& failure);
    // The log line of a failed subscribe: the item's own text at WARNING for a client error,
    // the traceback at ERROR for anything else; the item's text is cut to a bounded length.
    static void _log_subscribe_failure(const ItemKind& kind, const std::string& subject,
                                       const std::exception_ptr& failure);

    // Market updates: hand-off on the provider's thread, merge and batching on the loop.
    struct TickHandoff;
    static std::shared_ptr<TickHandoff> _make_tick_handoff();
    void _schedule_market_tick(const std::string& symbol, Json fields);
    void _merge_handed_off_ticks(const EventLoop* at);
    // Leaves in `fields` the values that the merge replaced.
    void _enqueue_market_tick_on_loop(const std::string& symbol, Json& fields);
    bool _flush_worker_runs() const;
    void _start_flush_worker();
    boost::asio::awaitable<void> _market_flush_worker();
    // Stops the market flush worker of this loop, if one runs, and waits until it has ended.
    boost::asio::awaitable<void> _stop_flush_worker();
    void _flush_worker_ended(const std::shared_ptr<FlushWorker>& worker,
                             const std::exception_ptr& error);

    // Pushes: scheduled on the provider's thread, sent on the loop.
    void _schedule_broadcast(std::string message);
    void _schedule_position_emit(const std::string& account, const std::string& symbol,
                                 Json fields);
    void _emit_position_on_loop(const std::string& account, const std::string& symbol,
                                const Json& fields);
    // The keys that a position push is matched against.
    struct PositionTarget {
        std::string account_key;
        std::string symbol_key;
    };
    // Hands the message to every client, or with a target only to the clients whose
    // position interests match it, without waiting for any of them.
    void _send_to_clients(const std::shared_ptr<const std::string>& message,
                          const PositionTarget* target);
    std::vector<std::shared_ptr<http::WebSocket>> _client_snapshot() const;

    std::shared_ptr<const Clock> _clock;
    const std::filesystem::path _resource_dir;
    const double _start_time;

    // Server loop only; tests read the holds while no server loop runs.
    OrderedMap<ConnectionId, std::shared_ptr<http::WebSocket>> _clients;
    HoldBook _holds;
    KeyReleases _releases;
    ServerTasks _tasks;
    OrderedMap<std::string, Json> _pending_market_updates;
    std::shared_ptr<FlushWorker> _market_flush_task;
    // Any thread; guarded by its own mutex.
    const std::shared_ptr<TickHandoff> _tick_handoff = _make_tick_handoff();

    // Counts mirrored for readers on other threads.
    std::atomic<std::size_t> _client_count{0};
    std::atomic<std::size_t> _pending_count{0};

    mutable std::mutex _loop_mutex;
    std::shared_ptr<EventLoop> _loop;

    mutable std::mutex _tls_mutex;
    Json _tls_status;
    std::function<Json()> _tls_repair_callback;

    std::shared_ptr<http::App> _app;
};

}  // namespace tickwell::server
