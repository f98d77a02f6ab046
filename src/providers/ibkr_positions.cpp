#include "providers/ibkr_position_records.hpp"
#include "providers/ibkr_provider.hpp"
#include "providers/ibkr_user_callbacks.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "providers/ibkr_logger.hpp"

#include <exception>
#include <utility>

namespace tickwell::providers {

namespace asio = boost::asio;

namespace {

using detail::logger;

}  // namespace

// Watches the whole account (a symbol is only checked). While connected, makes sure the
// position stream runs (asking the broker to report every position again when it ran
// already) and then hands every cached position of the account out once more. While
// connected, an account the connection does not manage is refused before anything is watched
// or sent: it has no positions, and a position of 0 would read as a flat one.
asio::awaitable<void> IBKRProvider::_subscribe_position_on_loop(std::string account,
                                                                std::optional<std::string> symbol,
                                                                tws::Lane lane) {
    const std::string name = text::unicode_key(account);
    if (name.empty()) throw InvalidArgumentError("Account must not be empty");
    if (symbol) detail::_validate_position_lookup_symbol(*symbol);
    if (_connected.load()) _require_managed(name);
    _position_account_subscriptions.insert(name);
    if (!_connected.load()) co_return;
    const bool refresh_positions = _positions_started;
    co_await _ensure_positions_subscription(lane);
    if (refresh_positions) {
        const std::shared_ptr<tws::ITwsClient> client = _ib;
        std::exception_ptr ignored;
        try {
            co_await client->reqPositionsAsync(lane);
        } catch (...) {
            ignored = std::current_exception();
        }
        if (ignored && is_cancellation(ignored)) std::rethrow_exception(ignored);
    }
    _emit_cached_positions(name);
}

void IBKRProvider::_emit_cached_positions(const std::string& account) {
    const auto cached = _position_snapshots.find(account);
    if (cached == _position_snapshots.end()) return;
    const PositionMap positions = cached->second;
    for (const auto& [instrument, record] : positions) {
        detail::call_user_callback(
            logger(),
            [&, &held = instrument, &fields = record] {
                on_position(account, held.canonical_symbol(), fields);
            },
            "on_position error for {} {} (emit cached): {}", account,
            describe_instrument(instrument));
    }
}

// Stops watching the account and drops its cached positions; the stream stays open.
asio::awaitable<void> IBKRProvider::_unsubscribe_position_on_loop(std::string account,
                                                                  std::optional<std::string>) {
    const std::string name = text::unicode_key(account);
    _nulled_positions.erase(name);
    _position_account_subscriptions.erase(name);
    const std::lock_guard lock(_state_mutex);
    _position_snapshots.erase(name);
    co_return;
}

// Requested once per connection; the flag is set only when the request completed on the
// connection that made it.
asio::awaitable<void> IBKRProvider::_ensure_positions_subscription(tws::Lane lane) {
    if (_positions_started) co_return;
    const std::uint64_t generation = _connection_generation;
    const std::shared_ptr<tws::ITwsClient> client = _ib;
    co_await client->reqPositionsAsync(lane);
    if (generation == _connection_generation) _positions_started = true;
}

// Caches the position of a watched account and hands it out when it changed, or when its
// subscribers hold null values since a connection loss.
void IBKRProvider::_on_position_update(const tws::Position& position) {
    {
        const std::lock_guard lock(_state_mutex);
        _last_position_ts = _clock->wall_seconds();
    }
    const std::string account = text::unicode_key(position.account);
    if (account.empty() || !_position_account_subscriptions.contains(account)) return;
    Json record = detail::_position_payload(position);
    const InstrumentSpec instrument =
        detail::_position_instrument(position.contract, _settings.fut_exchange);

    std::optional<Json> previous;
    {
        const std::lock_guard lock(_state_mutex);
        PositionMap& positions = _position_snapshots[account];
        if (const auto it = positions.find(instrument); it != positions.end()) {
            previous = it->second;
        }
        positions.insert_or_assign(instrument, record);
    }
    auto nulled = _nulled_positions.find(account);
    const bool held_null =
        nulled != _nulled_positions.end() && nulled->second.erase(instrument) > 0;
    if (previous && same_position_payload(*previous, record) && !held_null) return;

    const std::string symbol = instrument.canonical_symbol();
    detail::call_user_callback(
        logger(), [&] { on_position(account, symbol, std::move(record)); },
        "on_position error for {} {}: {}", account, symbol);
}

std::optional<Json> IBKRProvider::get_position_snapshot(const std::string& account,
                                                        const std::string& symbol) const {
    const std::string name = text::unicode_key(account);
    const std::lock_guard lock(_state_mutex);
    const auto it = _position_snapshots.find(name);
    if (it == _position_snapshots.end()) return std::nullopt;
    return detail::_get_position_snapshot(it->second, symbol, _settings.fut_exchange);
}

}  // namespace tickwell::providers
