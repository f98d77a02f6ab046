/*
 * Creates the provider's broker client through a replaceable factory and unhooks the provider from
 * it at destruction.
 */
#include "providers/ibkr_provider.hpp"

#include "common/log.hpp"
#include "providers/ibkr_logger.hpp"
#include "tws/tws_socket_client.hpp"

#include <utility>

namespace tickwell::providers {

tws::TwsClientFactory default_tws_client_factory() {
    return []() -> std::shared_ptr<tws::ITwsClient> { return tws::TwsSocketClient::create(); };
}

// Members initialise in declaration order, so _clock and _client_factory must stay declared before
// _request_failure_lines and _ib, which use them.
IBKRProvider::IBKRProvider(IBKRSettings settings, tws::TwsClientFactory client_factory,
                           std::shared_ptr<const Clock> clock)
    : _settings(std::move(settings)),
      _client_factory(std::move(client_factory)),
      _clock(std::move(clock)),
      _request_failure_lines(
          log::client_lines(detail::logger(), log::Level::Warning, "request failure", _clock)),
      _ib(_client_factory()) {}

// The client is shared and can outlive the provider, so handlers go first.
IBKRProvider::~IBKRProvider() { _detach_handlers(); }

}  // namespace tickwell::providers
