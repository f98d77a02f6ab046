/*
 * Turns a parsed instrument into the broker contract to request. spec_to_ib_contract looks the
 * asset code up in a constant table and calls the builder found there, which fills gaps in the
 * spec with defaults for its asset type. Separately, _future_month_fallback_contract derives a
 * month contract from a dated future. Nothing here contacts the broker or keeps state, so each
 * result depends on the arguments alone.
 */
#include "providers/ibkr_contracts.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace tickwell::providers {

namespace {

// An empty string counts as missing, just like an absent value, so the fallback replaces both.
std::string or_default(const std::optional<std::string>& value, std::string_view fallback) {
    return value && !value->empty() ? *value : std::string(fallback);
}

std::string exchange_or(const InstrumentSpec& spec, std::string_view fallback) {
    return or_default(spec.exchange(), fallback);
}

std::string currency_of(const InstrumentSpec& spec) {
    return or_default(spec.currency(), detail::DEFAULT_CURRENCY);
}

tws::Contract stock(const InstrumentSpec& spec) {
    return tws::Stock(spec.symbol(), exchange_or(spec, detail::SMART_EXCHANGE), currency_of(spec));
}

tws::Contract option(const InstrumentSpec& spec) {
    // A missing strike becomes 0.0 and a missing expiry or right an empty string; an incomplete
    // option is built without an error here.
    return tws::Option(spec.symbol(), spec.expiry().value_or(""), spec.strike().value_or(0.0),
                       spec.right().value_or(""), exchange_or(spec, detail::SMART_EXCHANGE), "",
                       currency_of(spec));
}

tws::Contract future(const InstrumentSpec& spec) {
    return tws::Future(spec.symbol(), spec.expiry().value_or(""),
                       exchange_or(spec, detail::DEFAULT_FUT_EXCHANGE), "", "", currency_of(spec));
}

tws::Contract index(const InstrumentSpec& spec) {
    return tws::Index(spec.symbol(), exchange_or(spec, detail::SMART_EXCHANGE), currency_of(spec));
}

tws::Contract cfd(const InstrumentSpec& spec) {
    return tws::CFD(spec.symbol(), exchange_or(spec, detail::SMART_EXCHANGE), currency_of(spec));
}

// The pair is only handed over when base and quote make six characters; the record keeps
// the symbol and currency as given either way.
tws::Contract forex(const InstrumentSpec& spec) {
    const std::string& symbol = spec.symbol();
    std::string currency = currency_of(spec);
    std::string pair = symbol + currency;
    // EUR with USD gives EURUSD, six characters, and is kept; EURUSD with USD gives nine, so the
    // pair goes out empty.
    if (pair.size() != 6) pair.clear();
    return tws::Forex(std::move(pair), exchange_or(spec, detail::FX_EXCHANGE), symbol,
                      std::move(currency));
}

tws::Contract crypto(const InstrumentSpec& spec) {
    return tws::Crypto(spec.symbol(), exchange_or(spec, detail::DEFAULT_CRYPTO_EXCHANGE),
                       currency_of(spec));
}

using ContractBuilder = tws::Contract (*)(const InstrumentSpec&);

constexpr std::array<std::pair<std::string_view, ContractBuilder>, 7> ASSET_MAP{{
    {asset_code::STOCK, &stock},
    {asset_code::OPTION, &option},
    {asset_code::FUTURE, &future},
    {asset_code::INDEX, &index},
    {asset_code::CFD, &cfd},
    {asset_code::FX, &forex},
    {asset_code::CRYPTO, &crypto},
}};

}  // namespace

tws::Contract spec_to_ib_contract(const InstrumentSpec& spec) {
    // The code must match a table entry exactly, including case. A new asset type needs its own
    // builder and a row here, with the array size raised to match.
    const auto row = std::find_if(ASSET_MAP.begin(), ASSET_MAP.end(),
                                  [&](const auto& entry) { return entry.first == spec.asset(); });
    if (row == ASSET_MAP.end()) {
        throw InvalidArgumentError("Unknown asset type for IBKR contract: " + spec.asset());
    }
    return row->second(spec);
}

std::optional<tws::Contract> detail::_future_month_fallback_contract(
    const tws::Contract& requested, std::string_view fut_exchange) {
    if (text::to_upper_ascii(requested.secType) != tws::sec_type::FUTURE) return std::nullopt;
    const std::string_view expiry = text::trim_ascii(requested.lastTradeDateOrContractMonth);
    // Only the shape is checked, eight ASCII digits, not whether they form a real date. An expiry
    // that is already a month, such as 202506, has six and yields no fallback.
    if (expiry.size() != 8 || !std::all_of(expiry.begin(), expiry.end(), text::is_ascii_digit)) {
        return std::nullopt;
    }
    std::string symbol = text::to_upper_ascii(text::trim_ascii(requested.symbol));
    if (symbol.empty()) return std::nullopt;
    const std::string_view exchange_field =
        requested.exchange.empty() ? fut_exchange : std::string_view(requested.exchange);
    std::string exchange = text::to_upper_ascii(text::trim_ascii(exchange_field));
    // An exchange of blanks passes the empty check above but trims to nothing here; the fallback
    // is then used as given, without trimming or upper-casing.
    if (exchange.empty()) exchange = std::string(fut_exchange);
    // The first six digits are the month: 20250620 becomes 202506.
    return tws::Future(std::move(symbol), std::string(expiry.substr(0, 6)), std::move(exchange));
}

}  // namespace tickwell::providers
