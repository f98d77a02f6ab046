/*
 * Finds the stored position that a typed symbol refers to. The text is parsed once into an
 * instrument, then tried in passes from strict to loose: exact key, loose comparison, and the
 * month of a future. The raw text is also split into its parts, because parsing fills in default
 * exchanges and the parsed value alone cannot tell a typed exchange from a defaulted one.
 */
#include "providers/positions.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "providers/symbols.hpp"

#include <vector>

namespace tickwell::providers {

namespace {

// Position of the part that names the exchange (currency) for the parsed asset.
std::optional<std::size_t> exchange_part_index(std::string_view asset) {
    // Parts count from zero with the root at 0. "AAPL:call:150:20240119" ends at part 3, so an
    // option's exchange is part 4, while "ES:future:202503:CME" has it at part 3.
    if (asset == asset_code::OPTION) return 4;
    if (asset == asset_code::FUTURE) return 3;
    if (asset == asset_code::CRYPTO || asset == asset_code::INDEX || asset == asset_code::CFD) {
        return 2;
    }
    return std::nullopt;
}

std::optional<std::size_t> currency_part_index(std::string_view asset) {
    if (asset == asset_code::INDEX || asset == asset_code::CFD) return 3;
    return std::nullopt;
}

// An empty part counts as not typed, so a trailing colon does not make the exchange or currency
// required.
bool spelled(const std::vector<std::string_view>& parts, std::optional<std::size_t> index) {
    return index && *index < parts.size() && !parts[*index].empty();
}

// A stored future whose expiry lies in the lookup's YYYYMM month.
bool same_future_month(const InstrumentSpec& stored, const InstrumentSpec& lookup,
                       bool require_exchange) {
    if (stored.asset() != asset_code::FUTURE || stored.symbol() != lookup.symbol()) return false;
    const auto& expiry = stored.expiry();
    // The prefix test lets "202503" match a stored "20250321". The lookup's expiry is dereferenced
    // unchecked, so the caller must have made sure it is present.
    if (!expiry || expiry->empty() || !expiry->starts_with(*lookup.expiry())) return false;
    return !require_exchange || stored.exchange() == lookup.exchange();
}

}  // namespace

std::string detail::_validate_position_lookup_symbol(std::string_view raw) {
    return _spec_from_symbol(raw, detail::DEFAULT_FUT_EXCHANGE).canonical_symbol();
}

std::optional<Json> detail::_get_position_snapshot(const PositionMap& snapshots,
                                                   std::string_view symbol,
                                                   std::string_view fut_exchange) {
    if (snapshots.empty()) return std::nullopt;
    std::optional<InstrumentSpec> parsed;
    try {
        parsed = _spec_from_symbol(symbol, fut_exchange);
    } catch (const InvalidArgumentError&) {
        return std::nullopt;
    }
    const InstrumentSpec& lookup = *parsed;
    if (const auto exact = snapshots.find(lookup); exact != snapshots.end()) return exact->second;

    const auto parts = text::split_trimmed(symbol, ':');
    const bool exchange_explicit = spelled(parts, exchange_part_index(lookup.asset()));
    const bool currency_explicit = spelled(parts, currency_part_index(lookup.asset()));
    // More than one stored key can match when the exchange is left open; the one stored first
    // wins.
    for (const auto& [stored, payload] : snapshots) {
        if (_spec_loose_eq(stored, lookup, exchange_explicit, currency_explicit)) return payload;
    }

    // Only a six-character expiry is treated as a month. A full date such as "20250321" that
    // matched nothing above stays unmatched rather than falling back to another contract.
    if (lookup.asset() == asset_code::FUTURE && lookup.expiry() && lookup.expiry()->size() == 6) {
        for (const auto& [stored, payload] : snapshots) {
            if (same_future_month(stored, lookup, exchange_explicit)) return payload;
        }
    }
    return std::nullopt;
}

bool detail::_spec_loose_eq(const InstrumentSpec& a, const InstrumentSpec& b, bool require_exchange,
                            bool require_currency) {
    if (a.symbol() != b.symbol() || a.asset() != b.asset()) return false;
    if (require_exchange && a.exchange() != b.exchange()) return false;
    if (require_currency && a.currency() != b.currency()) return false;
    if (a.asset() == asset_code::OPTION) {
        return same_strike(a.strike(), b.strike()) && a.right() == b.right() &&
               a.expiry() == b.expiry();
    }
    if (a.asset() == asset_code::FUTURE) return a.expiry() == b.expiry();
    if (a.asset() == asset_code::FX) return a.currency() == b.currency();
    // For the remaining assets, such as stocks, the symbol and asset compared above are enough.
    return true;
}

}  // namespace tickwell::providers
