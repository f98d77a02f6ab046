/*
 * Sets up and takes down the server object and keeps the state that several threads use.
 * Construction fills the provider's callback slots and then builds the HTTP application; from then
 * on requests arrive through the application and provider events through the slots. The
 * transport-security record with its repair callback and the recorded loop each have their own
 * mutex. The client set has none: it belongs to the server loop, and other threads read only the
 * mirrored count.
 */
#include "server/tickwell_server.hpp"

#include "common/errors.hpp"
#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "server/client_log_lines.hpp"
#include "server/http/websocket.hpp"
#include "server/self_description.hpp"

namespace tickwell::server {

namespace fs = std::filesystem;

namespace detail {

// The null in "trusted" stands for not known yet, as distinct from false.
Json initial_tls_status() {
    Json record = Json::object();
    record["enabled"] = false;
    record["cert_path"] = nullptr;
    record["key_path"] = nullptr;
    record["trusted"] = nullptr;
    record["source"] = "unknown";
    record["error"] = nullptr;
    return record;
}

// Starts from the initial record so that both have the same members and a reader of the status
// report needs no special case.
Json repair_tls_status() {
    Json record = initial_tls_status();
    record["source"] = "repair";
    record["error"] = "TLS repair callback is not configured";
    return record;
}

}  // namespace detail

// The start time is read through _clock, so _clock must stay declared before _start_time in the
// class: members are initialised in the order of declaration, whatever the order here. The clock
// must not be null.
TickwellServer::TickwellServer(providers::MarketDataProvider& data_provider, Options options)
    : provider(data_provider),
      market_batch_min_interval_ms(options.market_batch_min_interval_ms),
      _clock(std::move(options.clock)),
      _resource_dir(std::move(options.resource_dir)),
      _start_time(_clock->wall_seconds()),
      _holds(options.hold_limits),
      _tls_status(detail::initial_tls_status()) {
    _install_provider_handlers();
    // The destructor does not run for an object whose constructor throws, so the handlers
    // installed above have to be taken out here.
    try {
        _app = std::make_shared<http::App>(std::string(detail::APP_TITLE));
        add_self_description_routes(*_app, detail::API_VERSION);
        _app->add_middleware(_no_cache);
        _register_routes();
    } catch (...) {
        // Nothing may call into a server that was never finished.
        _release_provider_slots();
        throw;
    }
}

TickwellServer::~TickwellServer() { _release_provider_slots(); }

// Each handler holds a bare pointer to this server, so the object must stay at its address and
// clear the slots before it goes.
void TickwellServer::_install_provider_handlers() {
    provider.on_tick = [this](const std::string& symbol, Json fields) {
        _on_tick(symbol, std::move(fields));
    };
    provider.on_account = [this](const std::string& account, Json fields) {
        _on_account(account, std::move(fields));
    };
    provider.on_pnl_subscription = [this](const std::string& account, Json fields) {
        _on_pnl_subscription(account, std::move(fields));
    };
    provider.on_position = [this](const std::string& account, const std::string& symbol,
                                  Json fields) {
        _on_position(account, symbol, std::move(fields));
    };
    provider.on_subscription_refused = [this](providers::RefusedKind kind, const std::string& name,
                                              const std::exception_ptr& failure) {
        _on_subscription_refused(kind, name, failure);
    };
    provider.on_connected = [this] { _on_provider_connected(); };
    provider.on_disconnected = [this] { _on_provider_disconnected(); };
}

// Has to cover the same slots that _install_provider_handlers fills: one left out would keep
// calling into a destroyed server.
void TickwellServer::_release_provider_slots() {
    provider.on_tick = nullptr;
    provider.on_account = nullptr;
    provider.on_pnl_subscription = nullptr;
    provider.on_position = nullptr;
    provider.on_subscription_refused = nullptr;
    provider.on_connected = nullptr;
    provider.on_disconnected = nullptr;
}

void TickwellServer::_register_routes() {
    _app->add_middleware(log_requests);
    _app->add_route("/status", [this](const http::Request& request) { return status(request); });
    _app->add_route("/health", [this](const http::Request& request) { return health(request); });
    _app->add_websocket_route(
        "/stream", [this](std::shared_ptr<http::WebSocket> ws) { return stream(std::move(ws)); });
    _app->on_stop([this] { return close(); });
    const fs::path docs = _resource_dir / detail::DOCS_FOLDER;
    std::error_code error;
    // With the error code, a path that cannot be examined counts as absent instead of throwing.
    if (fs::exists(docs, error)) {
        try {
            _app->mount("/docs", "docs", http::StaticFiles(docs));
        } catch (const NotFoundError&) {
            // Not a folder: the application goes on without documentation pages.
        }
    }
    // Not caught, unlike the optional pages above: a missing add-in folder makes the constructor
    // fail. The root prefix covers every path, and it is entered last.
    _app->mount("/", "addin", http::StaticFiles(_resource_dir / detail::ADDIN_FOLDER));
}

http::Response TickwellServer::_no_cache(const http::Request& request, const http::Handler& next) {
    http::Response response = next(request);
    response.set_header("Cache-Control", "no-store");
    return response;
}

http::Response TickwellServer::log_requests(const http::Request& request,
                                            const http::Handler& next) {
    // The path is tested first, so that frequent /status requests use up nothing of the bound on
    // log lines. A request that is not logged is still handled.
    if (request.path != "/status" && request_lines().admit()) {
        log::get("server").info("HTTP {} {}", text::clip_for_log(request.method),
                                text::clip_for_log(request.path));
    }
    return next(request);
}

void TickwellServer::set_tls_status(Json status) {
    std::lock_guard lock(_tls_mutex);
    _tls_status = std::move(status);
}

Json TickwellServer::get_tls_status() const {
    std::lock_guard lock(_tls_mutex);
    return _tls_status;
}

void TickwellServer::set_tls_repair_callback(std::function<Json()> callback) {
    std::lock_guard lock(_tls_mutex);
    _tls_repair_callback = std::move(callback);
}

Json TickwellServer::repair_local_tls() {
    std::function<Json()> callback;
    {
        std::lock_guard lock(_tls_mutex);
        // Copied so that the callback runs without the lock: it may take long or itself read or
        // set the record, which would deadlock on this mutex if it were held.
        callback = _tls_repair_callback;
    }
    Json record = callback ? callback() : detail::repair_tls_status();
    std::lock_guard lock(_tls_mutex);
    // Reached only when the callback has returned, so its failure changes nothing. A record set by
    // someone else while it ran is overwritten.
    _tls_status = record;
    return record;
}

void TickwellServer::_record_loop(std::shared_ptr<EventLoop> loop) {
    {
        std::lock_guard lock(_loop_mutex);
        _loop.swap(loop);
    }
    // The loop recorded before is let go outside the lock: its last owner destroys it.
}

// The returned pointer shares ownership, so the loop stays alive while the caller posts to it,
// even if another is recorded meanwhile.
std::shared_ptr<EventLoop> TickwellServer::_recorded_loop() const {
    std::lock_guard lock(_loop_mutex);
    return _loop;
}

void TickwellServer::_add_client(const std::shared_ptr<http::WebSocket>& ws) {
    _clients.insert_or_assign(ws->id(), ws);
    // Mirrored because other threads, such as one that answers /status, must not touch the map
    // itself.
    _client_count = _clients.size();
    // A client that a message could not reach, or whose connection has ended, gets no more;
    // its handler finishes meanwhile.
    ws->on_lost([this, id = ws->id()] { _remove_client(id); });
}

void TickwellServer::_remove_client(ConnectionId ws) {
    _clients.erase(ws);
    // Taken from the size and not counted down, so removing the same client twice cannot make the
    // count drift.
    _client_count = _clients.size();
}

// The copies keep each connection object alive while a caller goes through them, and let
// _remove_client change the map in the middle of a send without upsetting the loop over the
// clients.
std::vector<std::shared_ptr<http::WebSocket>> TickwellServer::_client_snapshot() const {
    std::vector<std::shared_ptr<http::WebSocket>> clients;
    clients.reserve(_clients.size());
    for (const auto& [id, ws] : _clients) clients.push_back(ws);
    return clients;
}

}  // namespace tickwell::server
