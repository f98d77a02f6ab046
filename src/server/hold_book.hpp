#pragma once

#include "common/json.hpp"
#include "server/limits.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tickwell::server {

// The caps on distinct held names, per kind, and on the fields that each connection, and all
// of them together, request.
struct HoldLimits {
    std::size_t instruments = limits::MAX_INSTRUMENTS;
    std::size_t accounts = limits::MAX_ACCOUNTS;
    std::size_t position_interests = limits::MAX_POSITION_INTERESTS;
    std::size_t account_fields = limits::MAX_ACCOUNT_FIELDS;
    std::size_t connection_fields = limits::MAX_CONNECTION_FIELDS;
    std::size_t requested_fields = limits::MAX_REQUESTED_FIELDS;
};

// Identity of one WebSocket connection.
using ConnectionId = std::uint64_t;

// A connection's interest in an account's positions: a symbol (trimmed, upper-cased), or
// nothing for the whole account.
using PositionInterest = std::optional<std::string>;

// Which symbol keys, account keys and position interests each connection holds, and how
// many connections hold each key; and which fields (account tags, lower-cased) each connection
// requests of the accounts it holds, and how many connections request each. A retain reports
// whether it created the connection's hold; a release reports whether it removed the last hold on
// its key, which is when the caller unsubscribes at the provider. Nothing here calls the provider,
// sends or logs. The caps on distinct names are the caller's to check before a retain. Used on the
// server loop only.
class HoldBook {
public:
    // The keys, per kind and each in its sorted order, whose last hold went with a connection;
    // and, for each account that others still hold, the fields that nobody requests any more.
    struct Released {
        std::vector<std::string> markets;
        std::vector<std::string> accounts;
        std::vector<std::string> positions;
        std::vector<std::pair<std::string, std::vector<std::string>>> account_fields;
    };

    // Whether a connection may request these fields of an account besides those it requests
    // already: within its share of one account, its share in all, and the total of all
    // connections' requests.
    enum class FieldRoom { fits, account_full, connection_full, total_full };

    // The key of a client's symbol or account: its text, trimmed and upper-cased; the
    // empty text for an empty value (null, false, zero, empty text, list or object).
    static std::string _key(const Json& value);

    explicit HoldBook(HoldLimits limits = {}) : _caps(limits) {}
    const HoldLimits& _limits() const noexcept { return _caps; }

    // Whether a retain of the name keeps the distinct names of its kind within their cap:
    // true when some connection holds the name already, or when there is room for one more.
    bool _has_room_for_market(const std::string& symbol_key) const;
    bool _has_room_for_account(const std::string& account_key) const;
    bool _has_room_for_position(const std::string& account_key, const Json& symbol) const;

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
    Released _release_connection(ConnectionId ws);

    // Gives up every connection's hold on the key; the connections that held it. Their fields
    // on an account go with it.
    std::vector<ConnectionId> _release_market_everywhere(const std::string& symbol_key);
    std::vector<ConnectionId> _release_account_everywhere(const std::string& account_key);
    // Gives up every connection's interests in the account's positions; each connection with
    // each interest it had.
    std::vector<std::pair<ConnectionId, PositionInterest>> _release_positions_everywhere(
        const std::string& account_key);

    // Field requests of a connection on an account it holds. `tags` are lower-cased.
    FieldRoom _field_room(ConnectionId ws, const std::string& account_key,
                          const std::vector<std::string>& tags) const;
    // The tags that are new for the connection.
    std::vector<std::string> _retain_account_fields(ConnectionId ws, const std::string& account_key,
                                                    const std::vector<std::string>& tags);
    // Gives up these tags of the connection, or all of its tags on the account; the tags that
    // no connection requests of the account any more.
    std::vector<std::string> _release_account_fields(ConnectionId ws,
                                                     const std::string& account_key,
                                                     const std::vector<std::string>& tags);
    std::vector<std::string> _drop_account_fields(ConnectionId ws, const std::string& account_key);
    bool _field_is_requested(const std::string& account_key, const std::string& tag) const;

    // True while some connection holds the key; for positions, any interest in the account.
    bool _market_is_held(const std::string& symbol_key) const;
    bool _account_is_held(const std::string& account_key) const;
    bool _position_account_is_held(const std::string& account_key) const;

    // True when the connection's interests in the account take the whole account or that
    // symbol; both are keys (trimmed, upper-cased) and compared as texts.
    bool _wants_position(ConnectionId ws, const std::string& account_key,
                         const std::string& symbol_key) const;

private:
    friend struct HoldBookTestAccess;

    using CountMap = std::map<std::string, int>;
    using KeySets = std::map<ConnectionId, std::set<std::string>>;
    // Connections that hold each (account key, interest) pair.
    using InterestCounts = std::map<std::pair<std::string, PositionInterest>, int>;

    // The position interest that a request's symbol names: nothing for an empty value,
    // otherwise its text trimmed and upper-cased (spaces only give the empty text).
    static PositionInterest _position_interest(const Json& symbol);

    template <class Counts>
    static void _increment_count(Counts& counts, const typename Counts::key_type& key) {
        ++counts[key];
    }
    // True when no holder of the key is left (also for a key without an entry).
    template <class Counts>
    static bool _decrement_count(Counts& counts, const typename Counts::key_type& key) {
        const auto it = counts.find(key);
        if (it == counts.end()) return true;
        if (it->second <= 1) {
            counts.erase(it);
            return true;
        }
        --it->second;
        return false;
    }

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
    InterestCounts _position_interest_counts;
    // Connection to account key to its tags; (account key, tag) to the connections requesting
    // it.
    std::map<ConnectionId, std::map<std::string, std::set<std::string>>> _ws_account_fields;
    std::map<std::pair<std::string, std::string>, int> _account_field_counts;
    // The tags in _ws_account_fields, each connection's counted: what the total cap bounds.
    std::size_t _requested_field_count = 0;
    const HoldLimits _caps;
};

}  // namespace tickwell::server
