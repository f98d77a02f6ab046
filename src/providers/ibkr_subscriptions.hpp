#pragma once

#include "common/ordered_map.hpp"
#include "tws/tws_client.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tickwell::providers {

// The streams of a crypto instrument: one row of depth (null when that request failed) and
// the top of book.
struct CryptoSubscription {
    tws::TickerPtr depth;
    tws::TickerPtr l1;
};

// One instrument's market-data subscription: registered without a broker stream
// (monostate), the streaming ticker, or the crypto pair.
using SubscriptionEntry = std::variant<std::monostate, tws::TickerPtr, CryptoSubscription>;

namespace detail {

// The tickers of an entry: none while only registered, depth then top of book for the crypto
// pair (a null depth included), else the ticker itself.
std::vector<tws::TickerPtr> _iter_subscription_tickers(const SubscriptionEntry& entry);

}  // namespace detail

// Instrument key to subscription entry, in the order the keys were first registered, with an
// index from ticker object to key that follows every change.
class SubscriptionTable {
public:
    using Map = OrderedMap<std::string, SubscriptionEntry>;

    Map::const_iterator begin() const noexcept { return _entries.begin(); }
    Map::const_iterator end() const noexcept { return _entries.end(); }

    const SubscriptionEntry* find(const std::string& key) const;

    // Gives the key this entry; a registered key keeps its place.
    void assign(const std::string& key, SubscriptionEntry entry);

    // Takes the key's entry out; absent when the key was not registered.
    std::optional<SubscriptionEntry> erase(const std::string& key);

    // The key of the subscription that holds this ticker object (the later one in
    // registration order when two do), or null.
    const std::string* route(const tws::Ticker* ticker);

private:
    Map _entries;
    std::unordered_map<const tws::Ticker*, const std::string*> _routes;
    bool _routes_stale = false;
};

}  // namespace tickwell::providers
