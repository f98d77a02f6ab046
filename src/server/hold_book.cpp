/*
 * Records holds twice: as sets of keys per connection, and as counts of how many connections have
 * each key. A retain or release changes the set first and touches the count only when the set
 * really changed, so repeats do not skew it. A count entry exists only while some connection holds
 * the key, which makes the held and room checks plain lookups. Positions and fields nest one level
 * deeper, by account, and are counted per pair of account and interest or tag.
 */
#include "server/hold_book.hpp"

#include "common/text.hpp"
#include "server/client_frames.hpp"

namespace tickwell::server {

std::string HoldBook::_key(const Json& value) {
    if (protocol::is_empty(value)) return {};
    return text::unicode_key(protocol::text_of(value));
}

PositionInterest HoldBook::_position_interest(const Json& symbol) {
    // nullopt rather than an empty key, because the whole account has to be a value of its own in
    // the sets and counts; _wants_position looks it up apart from the symbol.
    if (protocol::is_empty(symbol)) return std::nullopt;
    return text::unicode_key(protocol::text_of(symbol));
}

bool HoldBook::_retain(KeySets& holds, CountMap& counts, ConnectionId ws, const std::string& key) {
    auto& keys = holds[ws];
    // A connection counts once per key however often it retains it: a second retain returns false
    // and leaves the count alone, so a single release undoes both.
    if (!keys.insert(key).second) return false;
    _increment_count(counts, key);
    return true;
}

bool HoldBook::_release(KeySets& holds, CountMap& counts, ConnectionId ws, const std::string& key) {
    const auto it = holds.find(ws);
    // The count may fall only after a key was really erased: _decrement_count also answers true
    // for a key without an entry, so a stray release would look like the last one.
    if (it == holds.end() || it->second.erase(key) == 0) return false;
    if (it->second.empty()) holds.erase(it);
    // With two connections on a key, the first release lowers the count from 2 to 1 and returns
    // false; the second erases the entry and returns true. The key is read here after the erase,
    // so it must not refer into the connection's own set.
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
    // A held name passes even at the cap, since one more holder adds no entry. With a cap of 2 and
    // two names held, a third name is turned down.
    return _market_is_held(symbol_key) || _market_subscription_counts.size() < _caps.instruments;
}

bool HoldBook::_has_room_for_account(const std::string& account_key) const {
    return _account_is_held(account_key) || _account_subscription_counts.size() < _caps.accounts;
}

bool HoldBook::_has_room_for_position(const std::string& account_key, const Json& symbol) const {
    // The cap bounds distinct pairs, not connections: a whole account and one symbol in it take
    // two entries, while two connections with the same pair take one.
    return _position_interest_counts.contains({account_key, _position_interest(symbol)}) ||
           _position_interest_counts.size() < _caps.position_interests;
}

std::vector<std::string> HoldBook::_release_all(KeySets& holds, CountMap& counts, ConnectionId ws) {
    std::vector<std::string> released;
    // extract removes the connection from the map at once but keeps its keys alive in the handle
    // for the loop below.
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
    // A connection counts once per account: after it takes the whole account and then one symbol,
    // this count has risen by 1 and two interest counts by 1 each.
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
    // The connection still has another interest in the account, so its single count there must
    // stay.
    if (!account->second.empty()) return false;
    accounts.erase(account);
    if (accounts.empty()) _ws_position_subscriptions.erase(connection);
    return _decrement_count(_position_account_subscription_counts, account_key);
}

HoldBook::Released HoldBook::_release_connection(ConnectionId ws) {
    Released released;
    released.markets = _release_all(_ws_market_subscriptions, _market_subscription_counts, ws);
    // Account holds go before the fields, so that _account_is_held below already answers without
    // this connection. Fields of an account that lost its last holder are dropped but not
    // reported.
    released.accounts = _release_all(_ws_account_subscriptions, _account_subscription_counts, ws);
    if (const auto fields = _ws_account_fields.find(ws); fields != _ws_account_fields.end()) {
        // The keys are copied first because _drop_account_fields erases the account's entry, and
        // after the last one the connection's, which would break a loop over fields->second.
        std::vector<std::string> accounts;
        for (const auto& [account_key, tags] : fields->second) accounts.push_back(account_key);
        for (const auto& account_key : accounts) {
            std::vector<std::string> unheld = _drop_account_fields(ws, account_key);
            if (!unheld.empty() && _account_is_held(account_key))
                released.account_fields.emplace_back(account_key, std::move(unheld));
        }
    }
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

std::vector<ConnectionId> HoldBook::_release_market_everywhere(const std::string& symbol_key) {
    // Holders are collected first, as a release may erase the connection's entry and so invalidate
    // the iterator of a loop over the map.
    std::vector<ConnectionId> holders;
    for (const auto& [ws, keys] : _ws_market_subscriptions) {
        if (keys.contains(symbol_key)) holders.push_back(ws);
    }
    for (const ConnectionId ws : holders) _release_market_subscription(ws, symbol_key);
    return holders;
}

std::vector<ConnectionId> HoldBook::_release_account_everywhere(const std::string& account_key) {
    std::vector<ConnectionId> holders;
    for (const auto& [ws, keys] : _ws_account_subscriptions) {
        if (keys.contains(account_key)) holders.push_back(ws);
    }
    for (const ConnectionId ws : holders) {
        _release_account_subscription(ws, account_key);
        // Without this the connection's tags would stay in _account_field_counts and
        // _requested_field_count after its hold on the account is gone.
        _drop_account_fields(ws, account_key);
    }
    return holders;
}

std::vector<std::pair<ConnectionId, PositionInterest>> HoldBook::_release_positions_everywhere(
    const std::string& account_key) {
    // Copies, because the releases below change the sets and maps that the interests come from.
    std::vector<std::pair<ConnectionId, PositionInterest>> interests;
    for (const auto& [ws, accounts] : _ws_position_subscriptions) {
        if (const auto account = accounts.find(account_key); account != accounts.end()) {
            for (const PositionInterest& interest : account->second)
                interests.emplace_back(ws, interest);
        }
    }
    for (const auto& [ws, interest] : interests)
        _release_position_subscription(ws, account_key, interest ? Json(*interest) : Json());
    return interests;
}

HoldBook::FieldRoom HoldBook::_field_room(ConnectionId ws, const std::string& account_key,
                                          const std::vector<std::string>& tags) const {
    const std::set<std::string>* held = nullptr;
    if (const auto fields = _ws_account_fields.find(ws); fields != _ws_account_fields.end()) {
        if (const auto account = fields->second.find(account_key); account != fields->second.end())
            held = &account->second;
    }
    // A set, so that a repeated tag costs one place, and a tag already requested costs none: with
    // a and b held, a request for b, c, c adds 1.
    std::set<std::string> added;
    for (const auto& tag : tags) {
        if (held == nullptr || !held->contains(tag)) added.insert(tag);
    }
    const std::size_t on_account = held == nullptr ? 0 : held->size();
    // Reaching a cap exactly still fits: 2 held plus 1 added passes a cap of 3. The caps are tried
    // from the narrowest to the widest, and the first one exceeded gives the answer.
    if (on_account + added.size() > _caps.account_fields) return FieldRoom::account_full;
    std::size_t in_all = 0;
    if (const auto fields = _ws_account_fields.find(ws); fields != _ws_account_fields.end()) {
        for (const auto& [key, account_tags] : fields->second) in_all += account_tags.size();
    }
    if (in_all + added.size() > _caps.connection_fields) return FieldRoom::connection_full;
    // The total counts a tag once for each connection that requests it, so two connections with
    // the same tag use two places.
    if (_requested_field_count + added.size() > _caps.requested_fields)
        return FieldRoom::total_full;
    return FieldRoom::fits;
}

std::vector<std::string> HoldBook::_retain_account_fields(ConnectionId ws,
                                                          const std::string& account_key,
                                                          const std::vector<std::string>& tags) {
    std::vector<std::string> added;
    // Returns before operator[] below can create entries without tags.
    if (tags.empty()) return added;
    auto& held = _ws_account_fields[ws][account_key];
    for (const auto& tag : tags) {
        if (!held.insert(tag).second) continue;
        ++_requested_field_count;
        _increment_count(_account_field_counts, {account_key, tag});
        added.push_back(tag);
    }
    return added;
}

std::vector<std::string> HoldBook::_release_account_fields(ConnectionId ws,
                                                           const std::string& account_key,
                                                           const std::vector<std::string>& tags) {
    std::vector<std::string> unheld;
    const auto fields = _ws_account_fields.find(ws);
    if (fields == _ws_account_fields.end()) return unheld;
    const auto account = fields->second.find(account_key);
    if (account == fields->second.end()) return unheld;
    for (const auto& tag : tags) {
        if (account->second.erase(tag) == 0) continue;
        --_requested_field_count;
        if (_decrement_count(_account_field_counts, {account_key, tag})) unheld.push_back(tag);
    }
    // The account's entry is erased only after the loop, which still uses its set, and before the
    // next test, so that a connection without fields disappears too.
    if (account->second.empty()) fields->second.erase(account);
    if (fields->second.empty()) _ws_account_fields.erase(fields);
    return unheld;
}

std::vector<std::string> HoldBook::_drop_account_fields(ConnectionId ws,
                                                        const std::string& account_key) {
    const auto fields = _ws_account_fields.find(ws);
    if (fields == _ws_account_fields.end()) return {};
    const auto account = fields->second.find(account_key);
    if (account == fields->second.end()) return {};
    // A copy, since _release_account_fields erases from the very set these tags are read from.
    const std::vector<std::string> tags(account->second.begin(), account->second.end());
    return _release_account_fields(ws, account_key, tags);
}

bool HoldBook::_field_is_requested(const std::string& account_key, const std::string& tag) const {
    return _account_field_counts.contains({account_key, tag});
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
