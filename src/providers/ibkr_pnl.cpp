#include "providers/ibkr_provider.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "providers/ibkr_logger.hpp"

#include <exception>
#include <utility>

namespace tickwell::providers {

namespace asio = boost::asio;

namespace {

using detail::logger;

// The PnlPayload of a report: the broker's values as doubles, NaN and infinities included.
Json pnl_payload(const tws::PnL& pnl) {
    Json payload = Json::object();
    payload["unrealized"] = pnl.unrealizedPnL;
    payload["realized"] = pnl.realizedPnL;
    payload["daily"] = pnl.dailyPnL;
    return payload;
}

}  // namespace

// Registers the account once; while connected, requests its P&L at the broker. While
// connected, a name the connection does not manage is refused before anything is registered or
// sent.
asio::awaitable<void> IBKRProvider::_subscribe_pnl_on_loop(std::string account, tws::Lane lane) {
    const std::string name = text::unicode_key(account);
    if (name.empty()) throw InvalidArgumentError("Account must not be empty");
    if (_connected.load()) _require_managed(name);
    _pnl_lanes.insert_or_assign(name, lane);
    if (_pnl_subscriptions.contains(name)) co_return;
    _pnl_subscriptions.emplace(name, nullptr);
    if (_connected.load()) _ensure_pnl_subscription(name, lane);
}

// Forgets the account; a live request is cancelled while connected. Its last P&L stays.
asio::awaitable<void> IBKRProvider::_unsubscribe_pnl_on_loop(std::string account, tws::Lane lane) {
    const std::string name = text::unicode_key(account);
    const auto it = _pnl_subscriptions.find(name);
    if (name.empty() || it == _pnl_subscriptions.end()) co_return;
    const bool live = it->second != nullptr;
    _pnl_subscriptions.erase(it);
    _pnl_lanes.erase(name);
    if (live && _connected.load()) _ib->cancelPnL(name, "", lane);
}

void IBKRProvider::_ensure_pnl_subscription(const std::string& account, tws::Lane lane) {
    auto& request = _pnl_subscriptions[account];
    if (request == nullptr) request = _ib->reqPnL(account, "", lane);
}

// Stores the report as the account's latest P&L and hands a copy to the account's
// subscriber: one for its account values, else one for its P&L.
void IBKRProvider::_on_pnl(const tws::PnL& pnl) {
    {
        const std::lock_guard lock(_state_mutex);
        _last_account_ts = _clock->wall_seconds();
    }
    const std::string account = text::unicode_key(pnl.account);
    if (account.empty()) return;
    const Json payload = pnl_payload(pnl);
    {
        const std::lock_guard lock(_state_mutex);
        _pnl_snapshots.insert_or_assign(account, payload);
    }
    auto targets = _resolve_account_targets(account);
    if (targets.empty() && _pnl_subscriptions.contains(account)) targets.push_back(account);
    for (const auto& target : targets) {
        try {
            on_pnl_subscription(target, payload);
        } catch (...) {
            logger().exception(std::current_exception(),
                               "on_pnl_subscription handler raised for {}",
                               text::clip_for_log(target));
        }
    }
}

std::optional<Json> IBKRProvider::get_pnl_snapshot(const std::string& account) const {
    return _copy_for_account(_pnl_snapshots, account);
}

}  // namespace tickwell::providers
