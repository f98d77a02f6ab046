#include "providers/ibkr_provider.hpp"

#include "common/async_failure.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "providers/ibkr_contracts.hpp"
#include "providers/ibkr_logger.hpp"
#include "providers/ibkr_user_callbacks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>
#include <vector>

namespace tickwell::providers {

namespace asio = boost::asio;

namespace {

using detail::logger;

// Runs the operations side by side on the caller's loop and completes when all have ended.
// They start at once, in order, each running until its first wait before the next starts. A
// cancellation of the caller reaches each of them; an error of one (a cancellation: each
// operation handles its own failures) comes back once all have ended.
asio::awaitable<void> side_by_side(std::vector<asio::awaitable<void>> operations) {
    if (operations.empty()) co_return;
    const auto executor = co_await asio::this_coro::executor;
    using Launch =
        decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Launch> launches;
    launches.reserve(operations.size());
    for (auto& operation : operations) {
        launches.push_back(asio::co_spawn(executor, std::move(operation), asio::deferred));
    }
    const auto [order, errors] =
        co_await asio::experimental::make_parallel_group(std::move(launches))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace

// Instruments in registration order, accounts and P&L accounts in sorted order, then the
// positions stream. All start in the turn of the loop in which the connection came up, before
// any other work can change what is registered, and none waits for the answer to another:
// unanswered requests cost one time limit together, not one each. Each name goes on the own
// lane of whoever subscribed it last, so that the names of different clients take turns on the
// paced line, and the request of a client that subscribes something new meanwhile waits for a
// few of them, not for all.
asio::awaitable<void> IBKRProvider::_resubscribe_all() {
    std::vector<asio::awaitable<void>> requests;
    for (const auto& [key, entry] : _subscriptions) {
        requests.push_back(_resubscribe_instrument(key));
    }
    for (const auto& account : _account_subscriptions) {
        requests.push_back(_resubscribe_account(account));
    }
    requests.push_back(_resubscribe_pnl());
    requests.push_back(_resubscribe_positions());
    co_await side_by_side(std::move(requests));
}

// A failure is logged for the instrument's key. Unless the connection ended meanwhile, it
// reaches the holders of every text that names the instrument, as the error a subscribe would
// have failed with; the key stays registered until they let go of it. After the loss of the
// connection the key stays for the next connect. The subscribes that joined the start get the
// same error.
asio::awaitable<void> IBKRProvider::_resubscribe_instrument(std::string key) {
    const std::uint64_t generation = _connection_generation;
    const auto error = co_await failure_of(_restart_instrument(key));
    if (!error) co_return;
    if (_request_failure_lines.admit()) {
        logger().warning("Re-subscribe failed for {}: {}", text::clip_for_log(key),
                         text::clip_for_log(exception_text(error)));
    }
    if (generation != _connection_generation) co_return;
    for (const auto& text : _symbol_texts.texts(key)) _refuse(RefusedKind::instrument, text, error);
}

// Rebuilds the instrument's contract from its display form and starts its streams.
asio::awaitable<void> IBKRProvider::_restart_instrument(std::string key) {
    const InstrumentSpec spec = _spec_for_symbol(_display_form(key));
    const auto outcome = _start_subscription(key, spec_to_ib_contract(spec), StartedBy::connect,
                                             _connect_lane(_instrument_lanes, key),
                                             co_await asio::this_coro::executor);
    co_await outcome->outcome();
}

// Each account on its own: one that fails is logged and keeps none of the others from being
// requested. Unless the connection ended meanwhile, the failure reaches the account's holders.
// A named account's update stream runs on in the background and reports its own failure.
asio::awaitable<void> IBKRProvider::_resubscribe_account(std::string account) {
    const std::uint64_t generation = _connection_generation;
    const auto error = co_await failure_of(
        _ensure_account_subscription(account, _connect_lane(_account_lanes, account)));
    if (!error) co_return;
    if (_request_failure_lines.admit()) {
        logger().warning("Account subscribe failed: {}", text::clip_for_log(exception_text(error)));
    }
    if (generation != _connection_generation || !_account_subscriptions.contains(account))
        co_return;
    // ALL is served once a subscribe made meanwhile has started the summary.
    if (account == detail::ALL_ACCOUNT && _account_summary_started) co_return;
    _refuse(RefusedKind::account, account, error);
}

// Every P&L account anew: a request object of an earlier connection is never taken for a live
// one. Nothing is requested for an account the connection does not manage; unless its account
// values tell its holders so, the P&L does.
asio::awaitable<void> IBKRProvider::_resubscribe_pnl() {
    for (auto& [account, request] : _pnl_subscriptions) {
        request = nullptr;
        try {
            _require_managed(account);
        } catch (const InvalidArgumentError&) {
            if (!_account_subscriptions.contains(account))
                _refuse(RefusedKind::account, account, std::current_exception());
            continue;
        }
        try {
            _ensure_pnl_subscription(account, _connect_lane(_pnl_lanes, account));
        } catch (const std::exception& error) {
            if (_request_failure_lines.admit()) {
                logger().warning("PnL subscribe failed for {}: {}", text::clip_for_log(account),
                                 text::clip_for_log(error.what()));
            }
        }
    }
    co_return;
}

// One stream for every watched account. An account the connection does not manage is refused
// to its holders, and the stream is not requested for it. Unless the connection ended or the
// stream was started by a subscribe meanwhile, a failed request reaches the holders of every
// account it was made for.
asio::awaitable<void> IBKRProvider::_resubscribe_positions() {
    std::vector<std::string> requested;
    for (const auto& account : _position_account_subscriptions) {
        try {
            _require_managed(account);
            requested.push_back(account);
        } catch (const InvalidArgumentError&) {
            _refuse(RefusedKind::position, account, std::current_exception());
        }
    }
    if (requested.empty()) co_return;
    const std::uint64_t generation = _connection_generation;
    const auto error = co_await failure_of(_ensure_positions_subscription(tws::OWN_LANE));
    if (!error) co_return;
    if (_request_failure_lines.admit()) {
        logger().warning("Positions subscribe failed: {}",
                         text::clip_for_log(exception_text(error)));
    }
    if (generation != _connection_generation || _positions_started) co_return;
    for (const auto& account : requested) {
        if (_position_account_subscriptions.contains(account))
            _refuse(RefusedKind::position, account, error);
    }
}

tws::Lane IBKRProvider::_connect_lane(const std::unordered_map<std::string, tws::Lane>& lanes,
                                      const std::string& name) {
    const auto found = lanes.find(name);
    return tws::own_lane_for(found == lanes.end() ? tws::OWN_LANE : found->second);
}

void IBKRProvider::_refuse(RefusedKind kind, const std::string& name,
                           const std::exception_ptr& failure) {
    detail::call_user_callback(
        logger(), [&] { on_subscription_refused(kind, name, failure); },
        "on_subscription_refused error for {}: {}", name);
}

}  // namespace tickwell::providers
