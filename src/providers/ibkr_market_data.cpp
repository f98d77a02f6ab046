#include "providers/ibkr_provider.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "providers/ibkr_contracts.hpp"
#include "providers/ibkr_logger.hpp"
#include "tws/message_builder.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

// With optimisation, g++ 12 takes Asio's coroutine frames (from aligned_alloc, released by
// the frame's own operator delete through free) for a mismatched new and delete. They match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tickwell::providers {

namespace asio = boost::asio;

namespace {

using detail::logger;

bool registered_only(const SubscriptionEntry& entry) {
    return std::holds_alternative<std::monostate>(entry);
}

InvalidArgumentError not_qualified(const std::string& label) {
    return InvalidArgumentError(fmt::format("IBKR could not qualify contract for '{}'", label));
}

void cancel_streams(tws::ITwsClient& client, const SubscriptionEntry& entry, tws::Lane lane) {
    if (const auto* pair = std::get_if<CryptoSubscription>(&entry)) {
        if (pair->depth && pair->depth->contract) {
            client.cancelMktDepth(pair->depth->contract, lane);
        }
        if (pair->l1 && pair->l1->contract) client.cancelMktData(pair->l1->contract, lane);
    } else if (const auto* ticker = std::get_if<tws::TickerPtr>(&entry)) {
        if (*ticker && (*ticker)->contract) client.cancelMktData((*ticker)->contract, lane);
    }
}

}  // namespace

InstrumentSpec IBKRProvider::_spec_for_symbol(std::string_view symbol) const {
    return detail::_spec_from_symbol(symbol, _settings.fut_exchange);
}

std::string IBKRProvider::_canonical_key_for_symbol(std::string_view symbol) const {
    return _spec_for_symbol(symbol).key();
}

const std::string& IBKRProvider::_display_form(const std::string& key) const {
    const auto it = _canonical_to_original.find(key);
    return it == _canonical_to_original.end() ? key : it->second;
}

void IBKRProvider::_set_display_form(const std::string& key, const std::string& symbol) {
    const std::lock_guard lock(_state_mutex);
    _canonical_to_original.insert_or_assign(key, symbol);
}

// A subscribe that finds its key being started waits for that start and shares its
// outcome; otherwise it starts the key itself while connected, or only registers it. Its text
// holds the instrument from here on, whatever the outcome, until it is unsubscribed.
asio::awaitable<void> IBKRProvider::_subscribe_on_loop(std::string symbol, FieldList /*fields*/,
                                                       tws::Lane lane) {
    const InstrumentSpec spec = _spec_for_symbol(symbol);
    const tws::Contract contract = spec_to_ib_contract(spec);
    const std::string key = spec.key();
    // A text that cannot go on the wire names no contract the workstation knows: it is not
    // registered for a later connect either.
    if (!tws::is_sendable_text(key)) throw not_qualified(symbol);
    _set_display_form(key, symbol);

    const auto failed = _failed_subscriptions.find(key);
    if (failed != _failed_subscriptions.end()) {
        if (_monotonic_now() < failed->second.retry_at) {
            throw InvalidArgumentError(failed->second.message);
        }
        const std::lock_guard lock(_state_mutex);
        _failed_subscriptions.erase(failed);
    }

    _symbol_texts.hold(key, symbol);
    _instrument_lanes.insert_or_assign(key, lane);
    for (;;) {
        std::shared_ptr<SharedOutcome> outcome;
        if (const auto start = _starts.find(key); start != _starts.end()) {
            outcome = start->second.outcome;
        } else {
            const SubscriptionEntry* entry = _subscriptions.find(key);
            if (entry != nullptr && !registered_only(*entry)) co_return;
            if (!_connected.load()) {
                // Registered; the next connect requests it.
                if (entry == nullptr) {
                    const std::lock_guard lock(_state_mutex);
                    _subscriptions.assign(key, SubscriptionEntry{});
                }
                co_return;
            }
            // Connected: a new key, or a registered one whose request at connect failed.
            outcome = _start_subscription(key, contract, StartedBy::subscribe, lane,
                                          co_await asio::this_coro::executor);
        }
        co_await outcome->outcome();
        const SubscriptionEntry* entry = _subscriptions.find(key);
        if (entry != nullptr && !registered_only(*entry)) co_return;
        // The start gave up: nothing more to do when the instrument was let go meanwhile;
        // after a change of connection it is served again like a new request.
        if (!_symbol_texts.held(key)) co_return;
    }
}

IBKRProvider::MonotonicTime IBKRProvider::_monotonic_now() const {
    return MonotonicTime(_clock->monotonic_seconds());
}

void IBKRProvider::_record_failure(const std::string& key, std::string message) {
    const MonotonicTime now = _monotonic_now();
    std::vector<std::string> expired;
    {
        const std::lock_guard lock(_state_mutex);
        // The new record goes last, which keeps the records in the order of their retry times.
        _failed_subscriptions.erase(key);
        _failed_subscriptions.insert_or_assign(
            key, FailedSubscription{now + limits::SUBSCRIBE_FAILURE_COOLDOWN_SECONDS,
                                    std::move(message)});
        for (auto oldest = _failed_subscriptions.begin(); oldest->second.retry_at <= now;
             oldest = _failed_subscriptions.begin()) {
            expired.push_back(oldest->first);
            _failed_subscriptions.erase(oldest);
        }
    }
    for (const auto& stale : expired) _forget_unused_display_form(stale);
}

void IBKRProvider::_forget_unused_display_form(const std::string& key) {
    if (_subscriptions.find(key) != nullptr || _starts.contains(key) ||
        _failed_subscriptions.contains(key) || _symbol_texts.held(key)) {
        return;
    }
    const std::lock_guard lock(_state_mutex);
    _canonical_to_original.erase(key);
}

std::shared_ptr<SharedOutcome> IBKRProvider::_start_subscription(
    std::string canonical_key, tws::Contract contract, StartedBy started_by, tws::Lane lane,
    const asio::any_io_executor& executor) {
    StartUnderWay start{++_last_start_ticket, started_by, std::make_shared<SharedOutcome>(executor),
                        std::make_shared<asio::cancellation_signal>()};
    {
        const std::lock_guard lock(_state_mutex);
        _starts.insert_or_assign(canonical_key, start);
    }
    const std::weak_ptr<const bool> alive = _lifetime;
    asio::co_spawn(
        executor, _qualify_and_request(canonical_key, std::move(contract), start.ticket, lane),
        asio::bind_cancellation_slot(
            start.cancel->slot(),
            [this, alive, canonical_key, start](std::exception_ptr error, StartOutcome outcome) {
                if (alive.expired()) return;
                _start_ended(canonical_key, start, std::move(error), outcome);
            }));
    return start.outcome;
}

// Tells every waiting subscribe how the start ended. A failure of a start that a subscribe
// began is refused again for the cool-down; the requests at connect keep no such record.
void IBKRProvider::_start_ended(const std::string& key, const StartUnderWay& start,
                                std::exception_ptr error, StartOutcome outcome) {
    if (error && is_cancellation(error)) {
        // Nobody holds the key any more: no error for whoever still waits.
        error = nullptr;
        outcome = StartOutcome::cancelled;
    }
    {
        const std::lock_guard lock(_state_mutex);
        const auto it = _starts.find(key);
        if (it != _starts.end() && it->second.ticket == start.ticket) _starts.erase(it);
        if (start.started_by == StartedBy::subscribe && outcome == StartOutcome::started)
            _failed_subscriptions.erase(key);
    }
    if (error && start.started_by == StartedBy::subscribe)
        _record_failure(key, exception_text(error));
    start.outcome->finish(error);
}

// Qualifies the contract (a dated future also as its month) and requests the instrument's
// streams. After each wait it checks that its key is still the one being started on the
// same connection; when not, it requests nothing and stores nothing. A start whose key nobody
// holds any more is cancelled: it gives up the same way.
asio::awaitable<IBKRProvider::StartOutcome> IBKRProvider::_qualify_and_request(
    std::string canonical_key, tws::Contract contract, std::uint64_t ticket, tws::Lane lane) {
    const std::weak_ptr<const bool> alive = _lifetime;
    const std::uint64_t generation = _connection_generation;
    const std::shared_ptr<tws::ITwsClient> client = _ib;
    const std::string label = _display_form(canonical_key);
    const auto still_wanted = [&] {
        if (alive.expired()) return false;
        const auto start = _starts.find(canonical_key);
        return generation == _connection_generation && start != _starts.end() &&
               start->second.ticket == ticket;
    };

    std::vector<tws::Contract> candidates{contract};
    if (auto month = detail::_future_month_fallback_contract(contract, _settings.fut_exchange)) {
        candidates.push_back(std::move(*month));
    }
    tws::ContractPtr qualified;
    for (const auto& candidate : candidates) {
        std::vector<tws::ContractPtr> results(1, std::make_shared<tws::Contract>(candidate));
        std::exception_ptr error;
        try {
            results = co_await client->qualifyContractsAsync(std::move(results), lane);
        } catch (...) {
            error = std::current_exception();
        }
        if (!still_wanted()) co_return StartOutcome::abandoned;
        if (error) std::rethrow_exception(error);
        const auto found = std::find_if(results.begin(), results.end(),
                                        [](const tws::ContractPtr& c) { return c != nullptr; });
        if (found != results.end()) {
            qualified = *found;
            break;
        }
    }
    if (!qualified) throw not_qualified(label);

    SubscriptionEntry entry =
        qualified->secType == tws::sec_type::CRYPTO
            ? _request_crypto_streams(*client, qualified, label, lane)
            : SubscriptionEntry(client->reqMktData(qualified, std::string(detail::GENERIC_TICKS),
                                                   false, false, lane));
    const std::lock_guard lock(_state_mutex);
    _subscriptions.assign(canonical_key, std::move(entry));
    co_return StartOutcome::started;
}

// One row of depth and the top of book. A failed depth request is logged and left out; a
// failed top-of-book request cancels the depth stream before its error goes on.
SubscriptionEntry IBKRProvider::_request_crypto_streams(tws::ITwsClient& client,
                                                        const tws::ContractPtr& contract,
                                                        const std::string& label, tws::Lane lane) {
    tws::TickerPtr depth;
    try {
        depth = client.reqMktDepth(contract, 1, false, lane);
    } catch (...) {
        logger().warning("Depth subscribe failed for {}: {}", text::clip_for_log(label),
                         text::clip_for_log(exception_text(std::current_exception())));
    }
    try {
        return CryptoSubscription{depth, client.reqMktData(contract, "", false, false, lane)};
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (depth) {
            try {
                client.cancelMktDepth(contract, lane);
            } catch (...) {
                logger().warning("Depth cancel failed for {}: {}", text::clip_for_log(label),
                                 text::clip_for_log(exception_text(std::current_exception())));
            }
        }
        std::rethrow_exception(error);
    }
}

// Drops the symbol text. The instrument is forgotten, its start given up and its streams
// cancelled while connected, only when no other text still holds it. A failure record stays
// for the rest of its short cool-down, so that a refused symbol is not asked for again at once.
asio::awaitable<void> IBKRProvider::_unsubscribe_on_loop(std::string symbol, tws::Lane lane) {
    std::string key;
    try {
        key = _canonical_key_for_symbol(symbol);
    } catch (const std::exception&) {
        key = symbol;
    }
    if (auto remaining = _symbol_texts.release(key, symbol)) {
        if (text::unicode_key(_display_form(key)) == text::unicode_key(symbol)) {
            _set_display_form(key, *remaining);
        }
        co_return;
    }
    std::optional<SubscriptionEntry> entry;
    std::shared_ptr<asio::cancellation_signal> start;
    {
        const std::lock_guard lock(_state_mutex);
        entry = _subscriptions.erase(key);
        if (auto node = _starts.extract(key)) start = node.mapped().cancel;
        _snapshots.erase(key);
        const auto failed = _failed_subscriptions.find(key);
        if (failed != _failed_subscriptions.end() && _monotonic_now() >= failed->second.retry_at) {
            _failed_subscriptions.erase(failed);
        }
    }
    if (start) start->emit(asio::cancellation_type::terminal);
    _instrument_lanes.erase(key);
    _forget_unused_display_form(key);
    if (entry && _connected.load()) cancel_streams(*_ib, *entry, lane);
}

std::optional<Json> IBKRProvider::get_snapshot(const std::string& symbol) const {
    std::string key;
    try {
        key = _canonical_key_for_symbol(symbol);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::lock_guard lock(_state_mutex);
    const auto it = _snapshots.find(key);
    if (it == _snapshots.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> IBKRProvider::subscribed_symbols() const {
    const std::lock_guard lock(_state_mutex);
    std::vector<std::string> symbols;
    for (const auto& [key, entry] : _subscriptions) symbols.push_back(_display_form(key));
    return symbols;
}

}  // namespace tickwell::providers
