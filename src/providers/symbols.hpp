#pragma once

#include "providers/instruments.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tickwell::providers {

namespace detail {

using ExchangeHint = std::pair<std::string_view, std::string_view>;

// Exchange of a futures root typed without an exchange; keys are upper case.
inline constexpr std::array<ExchangeHint, 10> FUTURE_ROOT_EXCHANGE_HINTS{{
    {"ES", "CME"},
    {"NQ", "CME"},
    {"YM", "CBOT"},
    {"CL", "NYMEX"},
    {"GC", "COMEX"},
    {"SI", "COMEX"},
    {"ZB", "CBOT"},
    {"ZN", "CBOT"},
    {"6E", "CME"},
    {"6J", "CME"},
}};

// Exchange of an index root typed without an exchange; keys are upper case.
inline constexpr std::array<ExchangeHint, 3> INDEX_ROOT_EXCHANGE_HINTS{{
    {"SPX", "CBOE"},
    {"NDX", "NASDAQ"},
    {"DJX", "CBOE"},
}};

// Runs of ASCII white space become one space, the ends are trimmed and the text is
// upper-cased: " nyse   arca " gives "NYSE ARCA". An absent text gives "".
std::string _clean_symbol_text(std::optional<std::string_view> text);

// The hinted exchange of a futures (index) root, or `fallback` unchanged when the cleaned
// root is empty or has no hint.
std::string _default_future_exchange_for_symbol(
    std::string_view symbol, std::string_view fallback = detail::DEFAULT_FUT_EXCHANGE);
std::string _default_index_exchange_for_symbol(
    std::string_view symbol, std::string_view fallback = detail::DEFAULT_INDEX_EXCHANGE);

// Parses a symbol string with the exchange defaults applied: a future without exchange
// takes its root's hint, else `fut_exchange`; a cryptocurrency PAXOS; an index its root's
// hint, else CBOE. Throws the parser's InvalidArgumentError unchanged.
InstrumentSpec _spec_from_symbol(std::string_view raw,
                                 std::string_view fut_exchange = detail::DEFAULT_FUT_EXCHANGE);

}  // namespace detail

}  // namespace tickwell::providers
