#include "server/hold_book.hpp"

#include "common/text.hpp"
#include "server/client_frames.hpp"

namespace tickwell::server {

std::string HoldBook::_key(const Json& value) {
    if (protocol::is_empty(value)) return {};
    return text::unicode_key(protocol::text_of(value));
}

PositionInterest HoldBook::_position_interest(const Json& symbol) {
    if (protocol::is_empty(symbol)) return std::nullopt;
    return text::unicode_key(protocol::text_of(symbol));
}

bool HoldBook::_retain(KeySets& holds, CountMap& counts, ConnectionId ws, const std::string& key) {
    auto& keys = holds[ws];
    if (!keys.insert(key).second) return false;
    _increment_count(counts, key);
    return true;
}

bool HoldBook::_release(KeySets& holds, CountMap& counts, ConnectionId ws, const std::string& key) {
    const auto it = holds.find(ws);
    if (it == holds.end() || it->second.erase(key) == 0) return false;
    if (it->second.empty()) holds.erase(it);
    return _decrement_count(counts, key);
}

bool HoldBook::_market_is_held(const std::string& symbol_key) const {
    return _market_subscription_counts.contains(symbol_key);
}

bool HoldBook::_account_is_held(const std::string& account_key) const {
    return _account_subscription_counts.contains(account_key);
}

bool HoldBook::_position_account_is_held(const std::string& account_key) const {
    return _position_account_subscription_counts.contains(account_key);
}

bool HoldBook::_has_room_for_market(const std::string& symbol_key) const {
    return _market_is_held(symbol_key) || _market_subscription_counts.size() < _caps.instruments;
}

bool HoldBook::_has_room_for_account(const std::string& account_key) const {
    return _account_is_held(account_key) || _account_subscription_counts.size() < _caps.accounts;
}

bool HoldBook::_has_room_for_position(const std::string& account_key, const Json& symbol) const {
    return _position_interest_counts.contains({account_key, _position_interest(symbol)}) ||
           _position_interest_counts.size() < _caps.position_interests;
}

std::vector<std::string> HoldBook::_release_all(KeySets& holds, CountMap& counts, ConnectionId ws) {
    std::vector<std::string> released;
    auto connection = holds.extract(ws);
    if (connection.empty()) return released;
    for (const std::string& key : connection.mapped()) {
        if (_decrement_count(counts, key)) released.push_back(key);
    }
    return released;
}

bool HoldBook::_retain_market_subscription(ConnectionId ws, const std::string& symbol_key) {
    return _retain(_ws_market_subscriptions, _market_subscription_counts, ws, symbol_key);
}

bool HoldBook::_release_market_subscription(ConnectionId ws, const std::string& symbol_key) {
    return _release(_ws_market_subscriptions, _market_subscription_counts, ws, symbol_key);
}

bool HoldBook::_retain_account_subscription(ConnectionId ws, const std::string& account_key) {
    return _retain(_ws_account_subscriptions, _account_subscription_counts, ws, account_key);
}

bool HoldBook::_release_account_subscription(ConnectionId ws, const std::string& account_key) {
    return _release(_ws_account_subscriptions, _account_subscription_counts, ws, account_key);
}

bool HoldBook::_retain_position_subscription(ConnectionId ws, const std::string& account_key,
                                             const Json& symbol) {
    auto& accounts = _ws_position_subscriptions[ws];
    const auto [entry, account_is_new] = accounts.try_emplace(account_key);
    PositionInterest interest = _position_interest(symbol);
    const bool interest_is_new = entry->second.insert(interest).second;
    if (interest_is_new) _increment_count(_position_interest_counts, {account_key, interest});
    if (account_is_new) _increment_count(_position_account_subscription_counts, account_key);
    return interest_is_new;
}

bool HoldBook::_release_position_subscription(ConnectionId ws, const std::string& account_key,
                                              const Json& symbol) {
    const auto connection = _ws_position_subscriptions.find(ws);
    if (connection == _ws_position_subscriptions.end()) return false;
    auto& accounts = connection->second;
    const auto account = accounts.find(account_key);
    if (account == accounts.end()) return false;
    PositionInterest interest = _position_interest(symbol);
    if (account->second.erase(interest) == 0) return false;
    _decrement_count(_position_interest_counts, {account_key, std::move(interest)});
    if (!account->second.empty()) return false;
    accounts.erase(account);
    if (accounts.empty()) _ws_position_subscriptions.erase(connection);
    return _decrement_count(_position_account_subscription_counts, account_key);
}

HoldBook::Released HoldBook::_release_connection(ConnectionId ws) {
    Released released;
    released.markets = _release_all(_ws_market_subscriptions, _market_subscription_counts, ws);
    released.accounts = _release_all(_ws_account_subscriptions, _account_subscription_counts, ws);
    auto positions = _ws_position_subscriptions.extract(ws);
    if (positions.empty()) return released;
    for (const auto& entry : positions.mapped()) {
        for (const PositionInterest& interest : entry.second) {
            _decrement_count(_position_interest_counts, {entry.first, interest});
        }
        if (_decrement_count(_position_account_subscription_counts, entry.first)) {
            released.positions.push_back(entry.first);
        }
    }
    return released;
}

bool HoldBook::_wants_position(ConnectionId ws, const std::string& account_key,
                               const std::string& symbol_key) const {
    const auto connection = _ws_position_subscriptions.find(ws);
    if (connection == _ws_position_subscriptions.end()) return false;
    const auto account = connection->second.find(account_key);
    if (account == connection->second.end()) return false;
    return account->second.contains(std::nullopt) || account->second.contains(symbol_key);
}

}  // namespace tickwell::server
