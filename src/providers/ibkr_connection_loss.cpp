#include "providers/ibkr_provider.hpp"

#include "providers/ibkr_logger.hpp"

#include <string>
#include <utility>

namespace tickwell::providers {

namespace {

using detail::logger;

// Calls a subscriber; whatever it raises is ignored, so that the clean-up always runs.
template <class Call>
void ignoring_failures(Call&& call) {
    try {
        call();
    } catch (...) {}
}

Json null_fields(const std::vector<std::string>& fields) {
    Json record = Json::object();
    for (const auto& field : fields) record[field] = nullptr;
    return record;
}

}  // namespace

// The connection ended (lost, or closed by disconnect): the provider counts itself
// disconnected, hands every subscriber null values, tells its user, and leaves the dead
// client for a new one. Registrations and snapshots stay for the next connect. Only a loss
// nobody asked for is a warning.
void IBKRProvider::_on_disconnected() {
    if (_disconnect_requested) {
        logger().info("IBKR disconnected");
    } else {
        logger().warning("IBKR disconnected");
    }
    std::vector<std::string> keys;
    {
        const std::lock_guard lock(_state_mutex);
        _connected.store(false);
        _connect_complete.store(false);
        ++_connection_generation;
        for (const auto& [key, entry] : _subscriptions) keys.push_back(key);
        for (const auto& key : keys) _subscriptions.assign(key, SubscriptionEntry{});
        _starts.clear();
    }
    _send_null_ticks(keys);
    _send_null_account_values();
    _send_null_positions();
    ignoring_failures([this] { on_disconnected(); });
    ignoring_failures([this] { _detach_handlers(); });
    _ib = _client_factory();
    _source_account_snapshots.clear();
    _account_update_subscriptions.clear();
    for (auto& [account, request] : _pnl_subscriptions) request = nullptr;
    _account_summary_started = false;
    _positions_started = false;
}

void IBKRProvider::_send_null_ticks(const std::vector<std::string>& keys) {
    Json record = Json::object();
    for (const auto field : detail::TICK_FIELDS) record[std::string(field)] = nullptr;
    for (const auto& key : keys) {
        ignoring_failures([&] { on_tick(_display_form(key), record); });
    }
}

// The requested tags of each account, or else the tags handed to it so far.
void IBKRProvider::_send_null_account_values() {
    const std::set<std::string> accounts = _account_subscriptions;
    for (const auto& account : accounts) {
        std::vector<std::string> fields;
        if (const RequestedFields* requested = _requested_fields(account)) {
            fields.assign(requested->begin(), requested->end());
        } else if (const auto it = _account_snapshots.find(account);
                   it != _account_snapshots.end()) {
            for (const auto& [tag, value] : it->second.get_ref<const Json::object_t&>()) {
                fields.push_back(tag);
            }
        }
        if (fields.empty()) continue;
        ignoring_failures([&] { on_account(account, null_fields(fields)); });
    }
}

// Every cached position of every watched account; each is marked, so that its next report
// goes out even when unchanged.
void IBKRProvider::_send_null_positions() {
    const auto snapshots = _position_snapshots;
    const std::vector<std::string> fields{"position", "costbasis"};
    for (const auto& [account, positions] : snapshots) {
        if (!_position_account_subscriptions.contains(account)) continue;
        for (const auto& [instrument, record] : positions) {
            // Named captures: a lambda cannot capture structured bindings by default in every
            // compiler the project builds with.
            ignoring_failures([&, &account_key = account, &held = instrument] {
                on_position(account_key, held.canonical_symbol(), null_fields(fields));
            });
            _nulled_positions[account].insert(instrument);
        }
    }
}

}  // namespace tickwell::providers
