/*
 * Stores subscriptions by instrument key and finds the key that owns a ticker object. assign and
 * erase change the entries and only mark the reverse index stale; the next route call rebuilds it
 * before looking anything up, so several changes in a row cost one rebuild.
 */
#include "providers/ibkr_subscriptions.hpp"

#include <utility>

namespace tickwell::providers {

std::vector<tws::TickerPtr> detail::_iter_subscription_tickers(const SubscriptionEntry& entry) {
    if (const auto* ticker = std::get_if<tws::TickerPtr>(&entry)) return {*ticker};
    if (const auto* pair = std::get_if<CryptoSubscription>(&entry)) return {pair->depth, pair->l1};
    return {};
}

const SubscriptionEntry* SubscriptionTable::find(const std::string& key) const {
    const auto it = _entries.find(key);
    return it == _entries.end() ? nullptr : &it->second;
}

void SubscriptionTable::assign(const std::string& key, SubscriptionEntry entry) {
    _entries.insert_or_assign(key, std::move(entry));
    // The index points at keys stored inside _entries, so a change to the entries has to mark it
    // stale.
    _routes_stale = true;
}

std::optional<SubscriptionEntry> SubscriptionTable::erase(const std::string& key) {
    const auto it = _entries.find(key);
    if (it == _entries.end()) return std::nullopt;
    SubscriptionEntry entry = std::move(it->second);
    _entries.erase(it);
    _routes_stale = true;
    return entry;
}

const std::string* SubscriptionTable::route(const tws::Ticker* ticker) {
    if (_routes_stale) {
        _routes.clear();
        for (const auto& [key, entry] : _entries) {
            for (const auto& held : detail::_iter_subscription_tickers(entry)) {
                // Skips the null depth a crypto pair may carry, so that a null ticker gets no
                // route.
                if (held) _routes.insert_or_assign(held.get(), &key);
            }
        }
        _routes_stale = false;
    }
    const auto it = _routes.find(ticker);
    return it == _routes.end() ? nullptr : it->second;
}

}  // namespace tickwell::providers
