#include "providers/ibkr_subscriptions.hpp"

#include <utility>

namespace tickwell::providers {

std::vector<tws::TickerPtr> _iter_subscription_tickers(const SubscriptionEntry& entry) {
    if (const auto* ticker = std::get_if<tws::TickerPtr>(&entry)) return {*ticker};
    if (const auto* pair = std::get_if<CryptoSubscription>(&entry)) return {pair->depth, pair->l1};
    return {};
}

const SubscriptionEntry* SubscriptionTable::find(const std::string& key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

void SubscriptionTable::assign(const std::string& key, SubscriptionEntry entry) {
    entries_.insert_or_assign(key, std::move(entry));
    routes_stale_ = true;
}

std::optional<SubscriptionEntry> SubscriptionTable::erase(const std::string& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    SubscriptionEntry entry = std::move(it->second);
    entries_.erase(it);
    routes_stale_ = true;
    return entry;
}

const std::string* SubscriptionTable::route(const tws::Ticker* ticker) {
    if (routes_stale_) {
        routes_.clear();
        for (const auto& [key, entry] : entries_) {
            for (const auto& held : _iter_subscription_tickers(entry)) {
                if (held) routes_.insert_or_assign(held.get(), &key);
            }
        }
        routes_stale_ = false;
    }
    const auto it = routes_.find(ticker);
    return it == routes_.end() ? nullptr : it->second;
}

}  // namespace tickwell::providers
