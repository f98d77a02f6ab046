#include "providers/ibkr_crypto_quotes.hpp"
#include "providers/ibkr_provider.hpp"
#include "providers/ibkr_tick_fields.hpp"
#include "providers/ibkr_user_callbacks.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "providers/ibkr_logger.hpp"
#include "tws/error_codes.hpp"

#include <exception>
#include <utility>

namespace tickwell::providers {

namespace {

using detail::logger;

Json& snapshot_object(std::unordered_map<std::string, Json>& snapshots, const std::string& key) {
    return snapshots.try_emplace(key, Json::object()).first->second;
}

// True when `value` is the same text as `held`: assigning it would only copy the text.
bool same_text(const Json& held, const Json& value) {
    return held.is_string() && value.is_string() &&
           held.get_ref<const std::string&>() == value.get_ref<const std::string&>();
}

// Writes one field at or near `position` (see json::field_slot).
void put_field(Json::object_t& snapshot, std::size_t position, const std::string& key,
               const Json& value) {
    Json& slot = json::field_slot(snapshot, position, key);
    if (!same_text(slot, value)) slot = value;
}

// Every field of the record, nulls included.
void merge_all(Json& snapshot, const Json& record) {
    auto& target = snapshot.get_ref<Json::object_t&>();
    std::size_t position = 0;
    for (const auto& [key, value] : record.get_ref<const Json::object_t&>()) {
        put_field(target, position++, key, value);
    }
}

// Only the fields that hold a value; returns them as a record of their own.
Json merge_present(Json& snapshot, const Json& record) {
    auto& target = snapshot.get_ref<Json::object_t&>();
    Json present = Json::object();
    for (const auto& [key, value] : record.get_ref<const Json::object_t&>()) {
        if (value.is_null()) continue;
        target[key] = value;
        present[key] = value;
    }
    return present;
}

}  // namespace

// Converts each updated ticker of a subscribed instrument, merges it into the instrument's
// snapshot and hands it to on_tick under the instrument's display form. A crypto pair passes
// on only the fields that hold a value. A failure of on_tick is logged and the next ticker
// follows; a failure of the conversion is logged and ends the handling of this event.
void IBKRProvider::_on_pending_tickers(const std::vector<tws::TickerPtr>& tickers) {
    {
        const std::lock_guard lock(_state_mutex);
        _last_tick_ts = _clock->wall_seconds();
    }
    for (const auto& ticker : tickers) {
        const std::string* key = ticker ? _subscriptions.route(ticker.get()) : nullptr;
        if (key == nullptr) continue;
        const std::string& symbol = _display_form(*key);
        Json record;
        try {
            const bool crypto_pair =
                std::holds_alternative<CryptoSubscription>(*_subscriptions.find(*key));
            record = detail::_ticker_to_fields(*ticker);
            detail::_with_crypto_quote_diagnostics(*ticker, record);
            const std::lock_guard lock(_state_mutex);
            Json& snapshot = snapshot_object(_snapshots, *key);
            if (crypto_pair) {
                record = merge_present(snapshot, record);
            } else {
                merge_all(snapshot, record);
            }
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            logger().exception(error, "Ticker update failed for {}: {}", text::clip_for_log(symbol),
                               text::clip_for_log(exception_text(error)));
            return;
        }
        if (record.empty()) continue;
        detail::call_user_callback(
            logger(), [&] { on_tick(symbol, std::move(record)); }, "on_tick error for {}: {}",
            symbol);
    }
}

const std::string* IBKRProvider::_key_for_req_id(int req_id) const {
    const tws::TickerPtr ticker = _ib->tickerForReqId(req_id);
    if (!ticker) return nullptr;
    for (const auto& [key, entry] : _subscriptions) {
        for (const auto& held : detail::_iter_subscription_tickers(entry)) {
            if (held == ticker) return &key;
        }
    }
    return nullptr;
}

// Stamps every broker error. When the broker reports a crypto instrument's depth or quote
// data as unavailable, the instrument's bid and ask get a text that says so.
void IBKRProvider::_on_ib_error(int req_id, int error_code, const std::string& error_string,
                                const tws::ContractPtr& contract) {
    {
        const std::lock_guard lock(_state_mutex);
        _last_ib_error_ts = _clock->wall_seconds();
    }
    const std::string* key = _key_for_req_id(req_id);
    if (key == nullptr) return;
    const std::string upper = text::to_upper_ascii(error_string);
    const bool depth_error =
        (error_code == tws::error_code::MARKET_DATA_NOT_SUBSCRIBED ||
         error_code == tws::error_code::PART_OF_MARKET_DATA_NOT_SUBSCRIBED) &&
        (upper.find("DEPTH") != std::string::npos || upper.find("BID_ASK") != std::string::npos ||
         upper.find("/TOP") != std::string::npos);
    if (!contract || contract->secType != tws::sec_type::CRYPTO || !depth_error) return;

    const std::string& symbol = _display_form(*key);
    logger().warning("IBKR market data unavailable for {} depth: {}", text::clip_for_log(symbol),
                     text::clip_for_log(error_string));
    Json record = Json::object();
    record["bid"] = detail::_crypto_quote_message(contract.get(), "bid", true);
    record["ask"] = detail::_crypto_quote_message(contract.get(), "ask", true);
    {
        const std::lock_guard lock(_state_mutex);
        merge_all(snapshot_object(_snapshots, *key), record);
    }
    detail::call_user_callback(
        logger(), [&] { on_tick(symbol, std::move(record)); },
        "on_tick error for {} after IB error: {}", symbol);
}

}  // namespace tickwell::providers
