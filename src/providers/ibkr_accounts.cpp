#include "providers/ibkr_provider.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "providers/ibkr_logger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace tickwell::providers {

namespace asio = boost::asio;

namespace {

using detail::logger;

}  // namespace

// Registers the name with its requested tags; while connected, starts its broker streams and
// then replays what is cached for it. While connected, a name the connection does not manage,
// or whose update stream is still to be requested on a lane that has no room for it, is
// refused before anything is registered or sent. After any other failure (a request that ran
// out of time) the name stays registered for the next connect: a subscribe that joined
// meanwhile may have succeeded, and the caller unsubscribes what nobody holds.
asio::awaitable<void> IBKRProvider::_subscribe_account_on_loop(std::string account,
                                                               FieldList fields, tws::Lane lane) {
    const std::string name = text::unicode_key(account);
    if (name.empty()) throw InvalidArgumentError("Account must not be empty");
    if (_connected.load()) {
        _require_managed(name);
        if (name != detail::ALL_ACCOUNT && !_account_update_subscriptions.contains(name))
            _require_lane_room(lane);
    }
    RequestedFields& requested = _account_requested_fields[name];
    if (fields) {
        for (const auto& field : *fields) requested.insert(text::to_lower_ascii(field));
    }
    if (!_account_subscriptions.contains(name)) {
        const std::lock_guard lock(_state_mutex);
        _account_subscriptions.insert(name);
    }
    _account_lanes.insert_or_assign(name, lane);
    if (!_connected.load()) co_return;
    co_await _ensure_account_subscription(name, lane);
    _emit_cached_account_snapshot(name);
}

// Without tags, forgets the name's registration, requested tags and snapshot. Broker streams
// are never cancelled, so the name's update stream keeps running, and stays marked, until the
// connection ends: a later subscribe does not request a second one. With tags, lets go of those
// requested tags only; while others stay requested, the snapshot keeps only theirs.
asio::awaitable<void> IBKRProvider::_unsubscribe_account_on_loop(std::string account,
                                                                 FieldList fields) {
    const std::string name = text::unicode_key(account);
    if (fields) {
        const auto held = _account_requested_fields.find(name);
        if (held == _account_requested_fields.end()) co_return;
        std::set<std::string> dropped;
        for (const auto& field : *fields) {
            std::string tag = text::to_lower_ascii(field);
            if (held->second.erase(tag) > 0) dropped.insert(std::move(tag));
        }
        // None left requested: the account's values are no longer narrowed to some tags.
        if (held->second.empty()) co_return;
        const std::lock_guard lock(_state_mutex);
        if (const auto snapshot = _account_snapshots.find(name);
            snapshot != _account_snapshots.end()) {
            for (const auto& tag : dropped) snapshot->second.erase(tag);
        }
        co_return;
    }
    _account_requested_fields.erase(name);
    _account_lanes.erase(name);
    const std::lock_guard lock(_state_mutex);
    _account_subscriptions.erase(name);
    _account_snapshots.erase(name);
}

std::vector<std::string> IBKRProvider::subscribed_accounts() const {
    const std::lock_guard lock(_state_mutex);
    return {_account_subscriptions.begin(), _account_subscriptions.end()};
}

asio::awaitable<void> IBKRProvider::_ensure_account_subscription(std::string account,
                                                                 tws::Lane lane) {
    if (account != detail::ALL_ACCOUNT) {
        co_await _ensure_account_update_subscription(account, lane);
        co_return;
    }
    const std::uint64_t generation = _connection_generation;
    co_await _ensure_account_summary_subscription(lane);
    if (generation != _connection_generation) co_return;  // the next connect takes over
    co_await _ensure_all_account_update_subscriptions(lane);
}

// Requested once per connection. The flag is set only when the request completed on the
// connection that made it.
asio::awaitable<void> IBKRProvider::_ensure_account_summary_subscription(tws::Lane lane) {
    if (_account_summary_started) co_return;
    const std::uint64_t generation = _connection_generation;
    const std::shared_ptr<tws::ITwsClient> client = _ib;
    const std::string group = "All";
    co_await client->accountSummaryAsync(group, tws::DEFAULT_ACCOUNT_SUMMARY_TAGS, lane);
    if (generation == _connection_generation) _account_summary_started = true;
}

asio::awaitable<void> IBKRProvider::_ensure_all_account_update_subscriptions(tws::Lane lane) {
    for (const auto& account : _managed_accounts_for_updates()) {
        std::exception_ptr error;
        try {
            co_await _ensure_account_update_subscription(account, lane);
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) continue;
        if (is_cancellation(error)) std::rethrow_exception(error);
        if (!_request_failure_lines.admit()) continue;
        logger().warning("Account updates subscription failed for ALL bootstrap account {}: {}",
                         text::clip_for_log(account), text::clip_for_log(exception_text(error)));
    }
}

// Marks the account and starts its update stream in the background, without waiting for
// the broker. An account outside a non-empty managed list is refused.
asio::awaitable<void> IBKRProvider::_ensure_account_update_subscription(std::string account,
                                                                        tws::Lane lane) {
    if (_account_update_subscriptions.contains(account)) co_return;
    _require_managed(account);
    _account_update_subscriptions.insert(account);
    const auto executor = co_await asio::this_coro::executor;
    _spawn_account_update_request(executor, account, lane);
}

void IBKRProvider::_require_managed(const std::string& account) const {
    if (account == detail::ALL_ACCOUNT) return;
    const std::vector<std::string> managed = _managed_accounts_for_updates();
    if (!managed.empty() && std::find(managed.begin(), managed.end(), account) == managed.end()) {
        throw InvalidArgumentError(
            fmt::format("Invalid account '{}'. Available: {}", account, fmt::join(managed, ", ")));
    }
}

void IBKRProvider::_require_lane_room(tws::Lane lane) const {
    if (auto refusal = _ib->laneRefusal(lane)) throw InvalidArgumentError(std::move(*refusal));
}

// Runs the account's update request as a task of its own and reports how it ended. The
// request takes its place in its lane's queue before this returns.
void IBKRProvider::_spawn_account_update_request(const asio::any_io_executor& executor,
                                                 const std::string& account, tws::Lane lane) {
    const std::uint64_t generation = _connection_generation;
    const std::weak_ptr<const bool> alive = _lifetime;
    asio::co_spawn(executor, _ib->reqAccountUpdatesMultiAsync(account, "", lane),
                   [this, alive, account, generation](std::exception_ptr error,
                                                      const std::vector<tws::AccountValue>&) {
                       if (alive.expired()) return;
                       _on_account_update_subscription_started(account, generation, error);
                   });
}

// A failed update stream loses its mark, so that the next subscribe or connect requests it
// again, and its failure reaches the account's holders, whom no subscribe waits to tell; a
// stream of a connection that has ended changes nothing.
void IBKRProvider::_on_account_update_subscription_started(const std::string& account,
                                                           std::uint64_t generation,
                                                           const std::exception_ptr& error) {
    if (!error || generation != _connection_generation) return;
    _account_update_subscriptions.erase(account);
    if (_request_failure_lines.admit()) {
        logger().warning("Account updates subscription failed for {}: {}",
                         text::clip_for_log(account), text::clip_for_log(exception_text(error)));
    }
    if (!is_cancellation(error) && _account_subscriptions.contains(account))
        _refuse(RefusedKind::account, account, error);
}

std::vector<std::string> IBKRProvider::_managed_accounts_for_updates() const {
    std::vector<std::string> accounts;
    try {
        for (const auto& id : _ib->managedAccounts()) {
            std::string name = text::unicode_key(id);
            if (!name.empty()) accounts.push_back(std::move(name));
        }
    } catch (const std::exception&) {
        return {};
    }
    return accounts;
}

}  // namespace tickwell::providers
