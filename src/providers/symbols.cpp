/*
 * Turns typed symbol text into an instrument whose missing exchange is filled from small tables
 * keyed by root. Futures get their hint before the parse, as the parser's default, while indexes
 * get theirs afterwards by replacing the exchange.
 */
#include "providers/symbols.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace tickwell::providers {

namespace {

template <std::size_t N>
std::string hinted_exchange(const std::array<detail::ExchangeHint, N>& hints,
                            std::string_view symbol, std::string_view fallback) {
    // Table keys are upper case and matched exactly, so the root is cleaned first.
    const std::string root = detail::_clean_symbol_text(symbol);
    const auto hint = std::find_if(hints.begin(), hints.end(),
                                   [&](const detail::ExchangeHint& h) { return h.first == root; });
    return std::string(hint == hints.end() ? fallback : hint->second);
}

}  // namespace

std::string detail::_clean_symbol_text(std::optional<std::string_view> text) {
    if (!text) return {};
    std::string out;
    out.reserve(text->size());
    bool pending_space = false;
    for (const char c : text::trim_ascii(*text)) {
        if (text::is_ascii_space(c)) {
            pending_space = true;
            continue;
        }
        // A run of white space is written as one space, and only once another character follows
        // it.
        if (pending_space) out += ' ';
        pending_space = false;
        out += c;
    }
    return text::to_upper_ascii(out);
}

std::string detail::_default_future_exchange_for_symbol(std::string_view symbol,
                                                        std::string_view fallback) {
    return hinted_exchange(detail::FUTURE_ROOT_EXCHANGE_HINTS, symbol, fallback);
}

std::string detail::_default_index_exchange_for_symbol(std::string_view symbol,
                                                       std::string_view fallback) {
    return hinted_exchange(detail::INDEX_ROOT_EXCHANGE_HINTS, symbol, fallback);
}

InstrumentSpec detail::_spec_from_symbol(std::string_view raw, std::string_view fut_exchange) {
    const auto parts = text::split_trimmed(raw, ':');
    const std::string root = text::to_upper_ascii(parts[0]);
    // The root's hint takes precedence over the caller's default: YM without an exchange gets CBOT
    // even when `fut_exchange` is CME.
    InstrumentSpec instrument =
        InstrumentSpec::from_symbol(raw, _default_future_exchange_for_symbol(root, fut_exchange),
                                    std::string(detail::DEFAULT_CRYPTO_EXCHANGE));

    const bool index_exchange_explicit = parts.size() >= 3 && !parts[2].empty();
    // The parser takes no default for indexes, so it is applied here, but never over a typed
    // exchange. NDX becomes NASDAQ, and a root without a hint CBOE.
    if (instrument.asset() == asset_code::INDEX && !index_exchange_explicit) {
        return instrument.with_exchange(
            _default_index_exchange_for_symbol(root, detail::DEFAULT_INDEX_EXCHANGE));
    }
    return instrument;
}

}  // namespace tickwell::providers
