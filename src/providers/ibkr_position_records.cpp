/*
 * Turns a broker position into the two values the position cache works with: a JSON payload of
 * size and cost, and the instrument that serves as its key. An update handler builds both, looks
 * up the previous payload under the instrument, and uses the payload comparison to tell a repeated
 * report from a change. The functions keep no state. Security types are sorted in order: options
 * first, then futures, then the rest.
 */
#include "providers/ibkr_position_records.hpp"

#include "common/errors.hpp"
#include "common/number_format.hpp"
#include "common/text.hpp"
#include "providers/symbols.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace tickwell::providers {

namespace {

// The contract's exchange or currency, cleaned; absent when the broker gave none.
std::optional<std::string> cleaned_or_absent(const std::string& text) {
    // Emptiness is tested on the raw text, before cleaning, so absent means the broker sent
    // nothing at all.
    if (text.empty()) return std::nullopt;
    return detail::_clean_symbol_text(text);
}

// The broker's security types of these kinds serve as the instrument's asset code unchanged.
static_assert(asset_code::STOCK == tws::sec_type::STOCK &&
              asset_code::OPTION == tws::sec_type::OPTION &&
              asset_code::FUTURE == tws::sec_type::FUTURE &&
              asset_code::FX == tws::sec_type::FOREX &&
              asset_code::CRYPTO == tws::sec_type::CRYPTO &&
              asset_code::INDEX == tws::sec_type::INDEX && asset_code::CFD == tws::sec_type::CFD);

// Options and futures are left out because the caller has returned for both before it asks.
bool passes_as_itself(std::string_view sec_type) {
    static constexpr std::array<std::string_view, 5> kept{
        tws::sec_type::STOCK, tws::sec_type::FOREX, tws::sec_type::CRYPTO, tws::sec_type::INDEX,
        tws::sec_type::CFD};
    return std::find(kept.begin(), kept.end(), sec_type) != kept.end();
}

// What the grammar makes of the contract's symbol (or local symbol); a stock on SMART in
// USD when it refuses the text.
InstrumentSpec from_symbol_text(const tws::Contract& contract, std::string_view fut_exchange) {
    // The local symbol is read only when the symbol is empty. Cleaning stands outside the try, so
    // an error from it reaches the caller.
    const std::string text = detail::_clean_symbol_text(
        contract.symbol.empty() ? contract.localSymbol : contract.symbol);
    try {
        return detail::_spec_from_symbol(text, fut_exchange);
    } catch (const InvalidArgumentError&) {
        return InstrumentSpec(text, std::string(asset_code::STOCK), {}, {}, {},
                              std::string(detail::SMART_EXCHANGE),
                              std::string(detail::DEFAULT_CURRENCY));
    }
}

// NaN never equals itself, so without the extra test a position whose cost stays NaN would count
// as changed on every report.
bool same_value(const Json& a, const Json& b) {
    if (a.is_number_float() && b.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    return a == b;
}

// The quotes keep a text apart from an absent value: 'null' is text, null is none.
std::string optional_text(const std::optional<std::string>& value) {
    return value ? "'" + *value + "'" : std::string("null");
}

}  // namespace

Json detail::_position_payload(const tws::Position& position) {
    Json payload = Json::object();
    // Negative zero also compares equal to 0.0, so it too becomes the integer 0.
    payload["position"] = position.position == 0.0 ? Json(0) : Json(position.position);
    payload["costbasis"] = position.avgCost;
    return payload;
}

bool same_position_payload(const Json& a, const Json& b) {
    // With equal sizes, finding each field of one in the other proves that both have the same
    // fields.
    if (a.size() != b.size()) return false;
    for (const auto& [field, value] : a.items()) {
        const auto other = b.find(field);
        if (other == b.end() || !same_value(value, *other)) return false;
    }
    return true;
}

InstrumentSpec detail::_position_instrument(const tws::Contract& contract,
                                            std::string_view fut_exchange) {
    const std::string symbol = _clean_symbol_text(contract.symbol);
    const std::string sec_type = text::to_upper_ascii(contract.secType);
    auto exchange = cleaned_or_absent(contract.exchange);
    auto currency = cleaned_or_absent(contract.currency);
    const std::string& expiry = contract.lastTradeDateOrContractMonth;

    if (sec_type == tws::sec_type::OPTION) {
        if (symbol.empty() || contract.right.empty() || expiry.empty()) {
            return from_symbol_text(contract, fut_exchange);
        }
        // Only the first letter decides: "call" gives C, while "PUT" or any other non-empty text
        // gives P.
        const bool call = text::to_upper_ascii(contract.right).starts_with('C');
        return InstrumentSpec(symbol, sec_type, expiry, contract.strike, call ? "C" : "P",
                              std::move(exchange), std::move(currency));
    }
    if (sec_type == tws::sec_type::FUTURE) {
        // A future without an expiry keeps its type with the expiry absent; it does not go through
        // the symbol grammar.
        std::optional<std::string> month;
        if (!expiry.empty()) month = expiry;
        return InstrumentSpec(symbol, sec_type, std::move(month), {}, {}, std::move(exchange),
                              std::move(currency));
    }
    // For example, "cash" was upper-cased above and stays CASH, while "BOND" becomes a stock that
    // keeps its own exchange and currency.
    const std::string asset =
        passes_as_itself(sec_type) ? sec_type : std::string(asset_code::STOCK);
    return InstrumentSpec(symbol, asset, {}, {}, {}, std::move(exchange), std::move(currency));
}

std::string describe_instrument(const InstrumentSpec& instrument) {
    const auto strike = instrument.strike();
    return fmt::format(
        "InstrumentSpec(symbol='{}', asset='{}', expiry={}, strike={}, right={}, exchange={}, "
        "currency={})",
        instrument.symbol(), instrument.asset(), optional_text(instrument.expiry()),
        strike ? numfmt::repr_double(*strike) : std::string("null"),
        optional_text(instrument.right()), optional_text(instrument.exchange()),
        optional_text(instrument.currency()));
}

}  // namespace tickwell::providers
