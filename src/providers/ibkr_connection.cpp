#include "providers/ibkr_provider.hpp"

#include "common/errors.hpp"

#include <memory>

namespace tickwell::providers {

namespace asio = boost::asio;

// Connecting is not built yet: an attempt only fixes the broker loop, as every attempt
// does first, and then fails.
asio::awaitable<void> IBKRProvider::_do_connect() {
    _record_broker_loop();
    throw RuntimeError("Connecting to the broker is not available yet");
    co_return;
}

asio::awaitable<void> IBKRProvider::_do_disconnect() {
    throw RuntimeError("Disconnecting from the broker is not available yet");
    co_return;
}

void IBKRProvider::_on_connection_established() {
    _connected.store(true);
    _attach_handlers();
}

void IBKRProvider::_attach_handlers() {
    const std::weak_ptr<tws::ITwsClient> client = _ib;
    const auto tickers = _ib->pendingTickersEvent.connect(
        [this](const std::vector<tws::TickerPtr>& updated) { _on_pending_tickers(updated); });
    _handler_detachers.emplace_back([client, tickers] {
        if (auto alive = client.lock()) alive->pendingTickersEvent.disconnect(tickers);
    });
    const auto errors = _ib->errorEvent.connect(
        [this](int req_id, int code, const std::string& text, const tws::ContractPtr& contract) {
            _on_ib_error(req_id, code, text, contract);
        });
    _handler_detachers.emplace_back([client, errors] {
        if (auto alive = client.lock()) alive->errorEvent.disconnect(errors);
    });
}

void IBKRProvider::_detach_handlers() {
    for (const auto& detach : _handler_detachers) detach();
    _handler_detachers.clear();
}

}  // namespace tickwell::providers
