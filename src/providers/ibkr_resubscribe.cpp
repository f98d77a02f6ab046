#include "providers/ibkr_provider.hpp"

#include "common/async_failure.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "providers/ibkr_contracts.hpp"
#include "providers/ibkr_logger.hpp"

#include <exception>
#include <utility>
#include <variant>

namespace tickwell::providers {

namespace asio = boost::asio;

namespace {

using detail::logger;

}  // namespace

// Every registered instrument, in registration order, that no subscribe has started
// meanwhile. A failure is logged per key, which stays registered for the next connect; the
// subscribes that joined the start get the same error.
asio::awaitable<void> IBKRProvider::_resubscribe_market_data(std::uint64_t generation) {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : _subscriptions) keys.push_back(key);
    for (const auto& key : keys) {
        _require_connection(generation);
        const SubscriptionEntry* entry = _subscriptions.find(key);
        if (entry == nullptr || !std::holds_alternative<std::monostate>(*entry) ||
            _starts.contains(key)) {
            continue;
        }
        if (const auto error = co_await failure_of(_resubscribe_instrument(key))) {
            logger().warning("Re-subscribe failed for {}: {}", text::clip_for_log(key),
                             text::clip_for_log(exception_text(error)));
        }
    }
}

// Rebuilds the instrument's contract from its display form and starts its streams.
asio::awaitable<void> IBKRProvider::_resubscribe_instrument(std::string key) {
    const InstrumentSpec spec = _spec_for_symbol(_display_form(key));
    co_await _start_subscription(key, spec_to_ib_contract(spec), StartedBy::connect);
}

// Every account in sorted order, each on its own: one that fails (an account the connection
// does not manage, say) is logged and the next one is still requested.
asio::awaitable<void> IBKRProvider::_resubscribe_accounts(std::uint64_t generation) {
    const std::set<std::string> accounts = _account_subscriptions;
    for (const auto& account : accounts) {
        _require_connection(generation);
        if (const auto error = co_await failure_of(_ensure_account_subscription(account))) {
            logger().warning("Account subscribe failed: {}",
                             text::clip_for_log(exception_text(error)));
        }
    }
}

// Every P&L account anew, in sorted order: a request object of an earlier connection is
// never taken for a live one.
asio::awaitable<void> IBKRProvider::_resubscribe_pnl(std::uint64_t generation) {
    _require_connection(generation);
    for (auto& [account, request] : _pnl_subscriptions) {
        request = nullptr;
        try {
            _ensure_pnl_subscription(account);
        } catch (const std::exception& error) {
            logger().warning("PnL subscribe failed for {}: {}", text::clip_for_log(account),
                             text::clip_for_log(error.what()));
        }
    }
    co_return;
}

asio::awaitable<void> IBKRProvider::_resubscribe_positions(std::uint64_t generation) {
    _require_connection(generation);
    if (_position_account_subscriptions.empty()) co_return;
    if (const auto error = co_await failure_of(_ensure_positions_subscription())) {
        logger().warning("Positions subscribe failed: {}",
                         text::clip_for_log(exception_text(error)));
    }
}

}  // namespace tickwell::providers
