#pragma once

#include "providers/instruments.hpp"
#include "tws/contract.hpp"

#include <optional>
#include <string_view>

namespace tickwell::providers {

// The broker contract of an instrument, not yet qualified: only the security type, symbol,
// expiry, strike, right, multiplier, exchange and currency are set, with the broker's
// defaults for a missing exchange or currency. Throws InvalidArgumentError for an asset code
// that has no broker contract type.
tws::Contract spec_to_ib_contract(const InstrumentSpec& spec);

namespace detail {

// For a future requested with a full date (YYYYMMDD), the contract of its month (YYYYMM) on
// the same exchange, or on `fut_exchange` when the contract names none; absent for anything
// else. The month contract carries only symbol, month and exchange.
std::optional<tws::Contract> _future_month_fallback_contract(const tws::Contract& requested,
                                                             std::string_view fut_exchange);

}  // namespace detail

}  // namespace tickwell::providers
