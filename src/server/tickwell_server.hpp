#pragma once

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "providers/base.hpp"
#include "server/hold_book.hpp"
#include "server/http/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tickwell {
class EventLoop;
}

namespace tickwell::server {

namespace http {
class WebSocket;
}  // namespace http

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
// the handlers that it installs into the provider's six callback slots. One object per
// process; the host serves its app() on a new server thread at every start of the local
// server, and the object outlives those threads.
class TickwellServer {
public:
    struct Options {
        // The bundle's resource folder: add-in files in excel-addin/, optional pages in docs/.
        std::filesystem::path resource_dir;
        std::shared_ptr<const Clock> clock = system_clock();
        int market_batch_min_interval_ms = detail::MARKET_BATCH_MIN_INTERVAL_MS;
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
    std::shared_ptr<const http::App> app() const { return app_; }

    // Transport-security record: stored and handed out as copies (any thread).
    void set_tls_status(Json status);
    Json get_tls_status() const;
    void set_tls_repair_callback(std::function<Json()> callback);
    // Replaces the record with the callback's (or the repair record) and returns a copy; a
    // failing callback leaves the record as it was.
    Json repair_local_tls();

    // Readable from any thread.
    double start_time() const noexcept { return _start_time; }
    std::size_t client_count() const noexcept { return client_count_.load(); }
    std::size_t pending_market_symbol_count() const noexcept { return pending_count_.load(); }

    // Middlewares: "Cache-Control: no-store" on every answer; one log line per request
    // except those for /status.
    static http::Response _no_cache(const http::Request& request, const http::Handler& next);
    static http::Response log_requests(const http::Request& request, const http::Handler& next);

    // Route handlers.
    http::Response status(const http::Request& request) const;
    http::Response health(const http::Request& request) const;
    boost::asio::awaitable<void> stream(std::shared_ptr<http::WebSocket> ws);
    boost::asio::awaitable<void> _handle_ws_message(std::shared_ptr<http::WebSocket> ws,
                                                    std::string raw);

    // Provider callbacks, called on the provider's thread.
    void _on_tick(const std::string& symbol, Json fields);
    void _on_account(const std::string& account, Json fields);
    void _on_pnl_subscription(const std::string& account, Json pnl_fields);
    void _on_position(const std::string& account, const std::string& symbol, Json fields);
    void _on_provider_connected();
    void _on_provider_disconnected();

    // The loop of the latest WebSocket connection, or null before the first (any thread).
    std::shared_ptr<EventLoop> _recorded_loop() const;

private:
    void _register_routes();
    void _install_provider_handlers();
    void _release_provider_slots();
    void _record_loop(std::shared_ptr<EventLoop> loop);
    void _add_client(const std::shared_ptr<http::WebSocket>& ws);
    void _remove_client(const http::WebSocket& ws);

    std::shared_ptr<const Clock> clock_;
    const std::filesystem::path resource_dir_;
    const double _start_time;

    // Server loop only.
    OrderedMap<ConnectionId, std::shared_ptr<http::WebSocket>> _clients;
    HoldBook holds_;
    OrderedMap<std::string, Json> _pending_market_updates;

    // Counts mirrored for readers on other threads.
    std::atomic<std::size_t> client_count_{0};
    std::atomic<std::size_t> pending_count_{0};

    mutable std::mutex loop_mutex_;
    std::shared_ptr<EventLoop> _loop;

    mutable std::mutex tls_mutex_;
    Json _tls_status;
    std::function<Json()> _tls_repair_callback;

    std::shared_ptr<http::App> app_;
};

}  // namespace tickwell::server
