#include "providers/ibkr_provider.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "providers/ibkr_logger.hpp"
#include "tws/limits.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

namespace tickwell::providers {

namespace asio = boost::asio;

namespace {

using detail::logger;

// Attaches `handler` to one event of the client and records how to detach it again; the
// detacher does nothing once the client is gone.
template <class EventMember, class Handler>
void hook(std::vector<std::function<void()>>& detachers,
          const std::shared_ptr<tws::ITwsClient>& client, EventMember tws::ITwsClient::*event,
          Handler handler) {
    const auto id = ((*client).*event).connect(std::move(handler));
    const std::weak_ptr<tws::ITwsClient> weak = client;
    detachers.emplace_back([weak, event, id] {
        if (const auto alive = weak.lock()) ((*alive).*event).disconnect(id);
    });
}

}  // namespace

// One attempt at a time: a connect that arrives while an attempt runs waits for that
// attempt's outcome instead of starting a second one on the same client. An attempt that a
// disconnect ended fails without a warning: the disconnect's own line tells it.
asio::awaitable<void> IBKRProvider::_do_connect() {
    _record_broker_loop();
    if (const auto running = _connect_attempt) {
        co_await running->outcome();
        co_return;
    }
    const auto attempt = std::make_shared<SharedOutcome>(co_await asio::this_coro::executor);
    _connect_attempt = attempt;
    _disconnect_requested = false;
    std::exception_ptr error;
    try {
        co_await _connect_attempt_body();
    } catch (...) {
        error = std::current_exception();
    }
    _connect_attempt.reset();
    attempt->finish(error);
    if (!error) co_return;
    if (!is_cancellation(error) && !_disconnect_requested) {
        logger().warning("IBKR connect failed: {}", text::clip_for_log(exception_text(error)));
    }
    std::rethrow_exception(error);
}

// Opens the connection, requests again everything registered and tells the user; from then
// on the provider reports itself connected. A connection that ends meanwhile ends the attempt
// with an error, before on_connected.
asio::awaitable<void> IBKRProvider::_connect_attempt_body() {
    const std::shared_ptr<tws::ITwsClient> client = _ib;
    co_await client->connectAsync(_settings.host, _settings.port, _settings.client_id,
                                  tws::limits::CONNECT_TIMEOUT, true);
    _on_connection_established();
    logger().info("IBKR connected to {}:{} (id={})", _settings.host, _settings.port,
                  _settings.client_id);
    const std::uint64_t generation = _connection_generation;
    co_await _resubscribe_all();
    _require_connection(generation);
    _connect_complete.store(true);
    on_connected();
}

void IBKRProvider::_require_connection(std::uint64_t generation) const {
    if (generation != _connection_generation) {
        throw RuntimeError("The connection to TWS/IB Gateway ended while connecting");
    }
}

// Closing an open connection runs the connection-loss handling inside the client's
// disconnect, before the provider counts itself disconnected.
asio::awaitable<void> IBKRProvider::_do_disconnect() {
    const std::shared_ptr<tws::ITwsClient> client = _ib;
    _disconnect_requested = true;
    client->disconnect();
    _connected.store(false);
    _connect_complete.store(false);
    co_return;
}

void IBKRProvider::_on_connection_established() {
    _connected.store(true);
    _attach_handlers();
}

void IBKRProvider::_attach_handlers() {
    using tws::ITwsClient;
    hook(_handler_detachers, _ib, &ITwsClient::pendingTickersEvent,
         [this](const std::vector<tws::TickerPtr>& updated) { _on_pending_tickers(updated); });
    hook(_handler_detachers, _ib, &ITwsClient::errorEvent,
         [this](int req_id, int code, const std::string& text, const tws::ContractPtr& contract) {
             _on_ib_error(req_id, code, text, contract);
         });
    hook(_handler_detachers, _ib, &ITwsClient::accountSummaryEvent,
         [this](const tws::AccountValue& row) { _on_account_summary(row); });
    hook(_handler_detachers, _ib, &ITwsClient::accountValueEvent,
         [this](const tws::AccountValue& row) { _on_account_summary(row); });
    hook(_handler_detachers, _ib, &ITwsClient::pnlEvent,
         [this](const tws::PnL& pnl) { _on_pnl(pnl); });
    hook(_handler_detachers, _ib, &ITwsClient::positionEvent,
         [this](const tws::Position& position) { _on_position_update(position); });
    hook(_handler_detachers, _ib, &ITwsClient::disconnectedEvent, [this] { _on_disconnected(); });
}

// Detaches in the order of attaching; a detacher that fails skips the ones after it.
void IBKRProvider::_detach_handlers() {
    const auto detachers = std::exchange(_handler_detachers, {});
    for (const auto& detach : detachers) detach();
}

}  // namespace tickwell::providers
