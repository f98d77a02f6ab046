#pragma once

#include "common/json.hpp"
#include "common/ordered_map.hpp"
#include "providers/instruments.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tickwell::providers {

// One account's positions, keyed by the instrument the broker reported, in the order the
// keys were first stored.
using PositionMap = OrderedMap<InstrumentSpec, Json>;

namespace detail {

// Validates and normalises the symbol by which a client looks up a position or its cost
// basis: the canonical symbol of the parse with the default futures exchange (CME). Throws
// the parser's InvalidArgumentError.
std::string _validate_position_lookup_symbol(std::string_view raw);

// The position that a lookup symbol means: the exact key first, then the first stored key
// that matches loosely (exchange and currency compared only where the symbol spells them),
// then, for a future typed with a month, the first stored future of that root and month.
// Absent for an empty map, an unparsable symbol or no match.
std::optional<Json> _get_position_snapshot(const PositionMap& snapshots, std::string_view symbol,
                                           std::string_view fut_exchange);

// Same symbol and asset, the exchange and currency only when required, and the fields that
// tell instruments of one root apart: strike, right and expiry of an option, the expiry of
// a future, the quote currency of an FX pair.
bool _spec_loose_eq(const InstrumentSpec& a, const InstrumentSpec& b, bool require_exchange,
                    bool require_currency);

}  // namespace detail

}  // namespace tickwell::providers
