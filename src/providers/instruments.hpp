#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tickwell::providers {

// Security-type codes held in InstrumentSpec::asset().
namespace asset_code {
inline constexpr std::string_view STOCK = "STK";
inline constexpr std::string_view OPTION = "OPT";
inline constexpr std::string_view FUTURE = "FUT";
inline constexpr std::string_view FX = "CASH";
inline constexpr std::string_view CRYPTO = "CRYPTO";
inline constexpr std::string_view INDEX = "IND";
inline constexpr std::string_view CFD = "CFD";
}  // namespace asset_code

// The exchanges and currency an instrument takes when its text names none.
namespace detail {
inline constexpr std::string_view SMART_EXCHANGE = "SMART";
inline constexpr std::string_view FX_EXCHANGE = "IDEALPRO";
inline constexpr std::string_view DEFAULT_FUT_EXCHANGE = "CME";
inline constexpr std::string_view DEFAULT_INDEX_EXCHANGE = "CBOE";
inline constexpr std::string_view DEFAULT_CRYPTO_EXCHANGE = "PAXOS";
inline constexpr std::string_view DEFAULT_CURRENCY = "USD";
}  // namespace detail

// Strike equality as the instrument model defines it: absent equals only absent, a NaN
// strike equals a NaN strike, and +0 equals -0.
bool same_strike(std::optional<double> a, std::optional<double> b) noexcept;

// The broker-neutral description of one instrument. Immutable: a changed value is a new
// value (with_exchange). The constructor validates nothing and keeps every text as given.
class InstrumentSpec {
public:
    InstrumentSpec(std::string symbol, std::string asset, std::optional<std::string> expiry = {},
                   std::optional<double> strike = {}, std::optional<std::string> right = {},
                   std::optional<std::string> exchange = {},
                   std::optional<std::string> currency = {});

    // Parses a symbol string ("AAPL", "AAPL:call:150:20240119", "ES:future:202503:CME", ...).
    // The defaults fill a future's or a cryptocurrency's missing exchange part. Throws
    // InvalidArgumentError with a message for the user when the text breaks the grammar.
    static InstrumentSpec from_symbol(std::string_view raw,
                                      std::optional<std::string> default_future_exchange = {},
                                      std::optional<std::string> default_crypto_exchange = {});

    const std::string& symbol() const noexcept { return _symbol; }
    const std::string& asset() const noexcept { return _asset; }
    const std::optional<std::string>& expiry() const noexcept { return _expiry; }
    std::optional<double> strike() const noexcept { return _strike; }
    const std::optional<std::string>& right() const noexcept { return _right; }
    const std::optional<std::string>& exchange() const noexcept { return _exchange; }
    const std::optional<std::string>& currency() const noexcept { return _currency; }

    InstrumentSpec with_exchange(std::optional<std::string> exchange) const;

    // The identity of the instrument in the provider's maps.
    std::string key() const;
    // The name under which positions are reported: the key without the default exchange
    // of options (SMART) and futures (CME).
    std::string canonical_symbol() const;

    std::size_t hash() const;

    friend bool operator==(const InstrumentSpec& a, const InstrumentSpec& b);

private:
    std::string _dated_text() const;

    std::string _symbol;
    std::string _asset;
    std::optional<std::string> _expiry;
    std::optional<double> _strike;
    std::optional<std::string> _right;
    std::optional<std::string> _exchange;
    std::optional<std::string> _currency;
};

}  // namespace tickwell::providers

template <>
struct std::hash<tickwell::providers::InstrumentSpec> {
    std::size_t operator()(const tickwell::providers::InstrumentSpec& instrument) const {
        return instrument.hash();
    }
};
