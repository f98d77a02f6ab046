#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tickwell::server {

// Identity of one WebSocket connection.
using ConnectionId = std::uint64_t;

// A connection's interest in an account's positions: a symbol (trimmed, upper-cased), or
// nothing for the whole account.
using PositionInterest = std::optional<std::string>;

// Which symbol keys, account keys and position interests each connection holds, and how
// many connections hold each key. A retain reports whether it created the connection's
// hold; a release reports whether it removed the last hold on its key, which is when the
// caller unsubscribes at the provider. Nothing here calls the provider, sends or logs.
// Used on the server loop only.
class HoldBook {
public:
    // The keys, per kind and each in its sorted order, whose last hold went with a connection.
    struct Released {
        std::vector<std::string> markets;
        std::vector<std::string> accounts;
        std::vector<std::string> positions;
    };

    // The key of a client's symbol or account: its text, trimmed and upper-cased; the
    // empty text for an empty value (null, false, zero, empty text, list or object).
    static std::string _key(const Json& value);

    bool _retain_market_subscription(ConnectionId ws, const std::string& symbol_key);
    bool _release_market_subscription(ConnectionId ws, const std::string& symbol_key);
    bool _retain_account_subscription(ConnectionId ws, const std::string& account_key);
    bool _release_account_subscription(ConnectionId ws, const std::string& account_key);
    // True when the interest is new for this connection.
    bool _retain_position_subscription(ConnectionId ws, const std::string& account_key,
                                       const Json& symbol);
    // True when this call removed the last position interest of any connection in the
    // account.
    bool _release_position_subscription(ConnectionId ws, const std::string& account_key,
                                        const Json& symbol);

    // Gives up every hold of the connection; a position hold counts once per account.
    Released release_connection(ConnectionId ws);

    // True while some connection holds the key; for positions, any interest in the account.
    bool market_is_held(const std::string& symbol_key) const;
    bool account_is_held(const std::string& account_key) const;
    bool position_account_is_held(const std::string& account_key) const;

    // True when the connection's interests in the account take the whole account or that
    // symbol; both are keys (trimmed, upper-cased) and compared as texts.
    bool wants_position(ConnectionId ws, const std::string& account_key,
                        const std::string& symbol_key) const;

private:
    friend struct HoldBookTestAccess;

    using CountMap = std::map<std::string, int>;
    using KeySets = std::map<ConnectionId, std::set<std::string>>;

    // The position interest that a request's symbol names: nothing for an empty value,
    // otherwise its text trimmed and upper-cased (spaces only give the empty text).
    static PositionInterest _position_interest(const Json& symbol);

    static void _increment_count(CountMap& counts, const std::string& key);
    // True when no holder of the key is left (also for a key without an entry).
    static bool _decrement_count(CountMap& counts, const std::string& key);

    static bool _retain(KeySets& holds, CountMap& counts, ConnectionId ws, const std::string& key);
    static bool _release(KeySets& holds, CountMap& counts, ConnectionId ws, const std::string& key);
    // Gives up the connection's keys in one map; the keys whose last hold went.
    static std::vector<std::string> _release_all(KeySets& holds, CountMap& counts, ConnectionId ws);

    KeySets _ws_market_subscriptions;
    CountMap _market_subscription_counts;
    KeySets _ws_account_subscriptions;
    CountMap _account_subscription_counts;
    std::map<ConnectionId, std::map<std::string, std::set<PositionInterest>>>
        _ws_position_subscriptions;
    CountMap _position_account_subscription_counts;
};

}  // namespace tickwell::server
