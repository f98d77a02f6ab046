#pragma once

#include "common/json.hpp"
#include "tws/contract.hpp"
#include "tws/ticker.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tickwell::providers {

namespace detail {

// The text shown in a crypto instrument's bid or ask when the broker has no quote for it:
// "#VALUE! No BID", "#VALUE! No ASK depth (PAXOS)", "#VALUE! No BID/ASK" for any other side.
// `feed_error` marks depth or quote data that the broker reported as unavailable; the venue
// is the contract's exchange, cleaned, when it has one.
std::string _crypto_quote_message(const tws::Contract* contract,
                                  std::optional<std::string_view> side = std::nullopt,
                                  bool feed_error = false);

// For a crypto ticker that shows trade data (last, close, open, high or low) but no bid or
// ask: puts the quote text into the missing side. Returns the same record.
Json& _with_crypto_quote_diagnostics(const tws::Ticker& ticker, Json& fields);

}  // namespace detail

}  // namespace tickwell::providers
