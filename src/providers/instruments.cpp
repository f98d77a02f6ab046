/*
 * Reads colon-separated symbol text into an InstrumentSpec and prints a spec back as text.
 * from_symbol splits the text, and the second part picks the builder that checks the remaining
 * parts and fills in defaults; malformed input ends in InvalidArgumentError. key() and
 * canonical_symbol() share _dated_text and differ in which exchange they leave out. Equality and
 * hash cover the same fields and have to change together, or equal specs could hash differently.
 */
#include "providers/instruments.hpp"

#include "common/errors.hpp"
#include "common/number_format.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "providers/number_literal.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tickwell::providers {

namespace {

constexpr std::string_view UNKNOWN_ASSET_HINT =
    ". Use stock, call, put, future, fx, crypto, index, or cfd";

// Printing treats an absent text and an empty one alike, whereas equality tells them apart.
bool blank(const std::optional<std::string>& text) noexcept { return !text || text->empty(); }

void append_field(std::string& out, const std::optional<std::string>& text) {
    if (text) out += *text;
}

// "<text>:<exchange>", or the text alone when the exchange is blank or the omitted one.
std::string with_exchange_part(std::string text, const std::optional<std::string>& exchange,
                               std::string_view omitted) {
    if (blank(exchange) || *exchange == omitted) return text;
    text += ':';
    text += *exchange;
    return text;
}

// Whole strikes print as exact integer digits (150, not 150.0); others as the shortest
// text that reads back to the same double.
std::string strike_text(std::optional<double> strike) {
    if (!strike) return {};
    const double value = *strike;
    // Infinity equals its own truncation, so isfinite keeps it away from the integer path.
    if (std::isfinite(value) && std::trunc(value) == value) {
        return numfmt::integral_double_digits(value);
    }
    return numfmt::repr_double(value);
}

// An empty part passes as well, so callers also check the length.
bool all_digits(std::string_view part) {
    return std::all_of(part.begin(), part.end(), text::is_ascii_digit);
}

// The part at `index` upper-cased when present and not empty.
std::optional<std::string> named_part(const std::vector<std::string_view>& parts,
                                      std::size_t index) {
    // An empty part counts as absent, so the caller's default applies to it just as when the text
    // ends early.
    if (index >= parts.size() || parts[index].empty()) return std::nullopt;
    return text::to_upper_ascii(parts[index]);
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
}

InstrumentSpec stock(std::string symbol) {
    return InstrumentSpec(std::move(symbol), std::string(asset_code::STOCK), {}, {}, {},
                          std::string(detail::SMART_EXCHANGE),
                          std::string(detail::DEFAULT_CURRENCY));
}

InstrumentSpec option(std::string symbol, const std::vector<std::string_view>& parts,
                      std::string right) {
    // Parts 2 and 3 are read by index below, so the count has to be checked first; the exchange in
    // part 4 is optional.
    if (parts.size() < 4) {
        throw InvalidArgumentError(
            "Option symbol must be SYMBOL:call|put:STRIKE:YYYYMMDD[:EXCHANGE]");
    }
    const auto strike = parse_number_literal(parts[2]);
    if (!strike) throw InvalidArgumentError("Invalid option strike " + quoted(parts[2]));
    const std::string_view expiry = parts[3];
    if (expiry.size() != 8 || !all_digits(expiry)) {
        throw InvalidArgumentError("Invalid option expiry " + quoted(expiry) +
                                   " (expected YYYYMMDD)");
    }
    return InstrumentSpec(std::move(symbol), std::string(asset_code::OPTION), std::string(expiry),
                          strike, std::move(right),
                          named_part(parts, 4).value_or(std::string(detail::SMART_EXCHANGE)),
                          std::string(detail::DEFAULT_CURRENCY));
}

InstrumentSpec future(std::string symbol, const std::vector<std::string_view>& parts,
                      std::optional<std::string> default_exchange) {
    if (parts.size() < 3) {
        throw InvalidArgumentError(
            "Future symbol must be SYMBOL:future:YYYYMMDD|YYYYMM[:EXCHANGE]");
    }
    const std::string_view expiry = parts[2];
    if ((expiry.size() != 6 && expiry.size() != 8) || !all_digits(expiry)) {
        throw InvalidArgumentError("Invalid future expiry " + quoted(expiry) +
                                   " (expected YYYYMMDD or YYYYMM)");
    }
    // An exchange named in the text wins over the caller's default, and with neither the spec has
    // none. No currency is set for a future.
    auto exchange = named_part(parts, 3);
    return InstrumentSpec(std::move(symbol), std::string(asset_code::FUTURE), std::string(expiry),
                          {}, {}, exchange ? std::move(exchange) : std::move(default_exchange));
}

// The length of an FX symbol is counted in code points, and a pair is cut between its
// third and fourth code point, so a multi-byte character is never split.
InstrumentSpec fx(const std::string& symbol) {
    const std::size_t length = utf8::count_code_points(symbol);
    if (length != 3 && length != 6) {
        throw InvalidArgumentError("FX symbol must be a 3-letter currency or 6-letter pair");
    }
    // The symbol arrives upper-cased: EUR becomes base EUR with the default currency as its quote,
    // and EURJPY becomes base EUR and quote JPY.
    std::string base(utf8::first_code_points(symbol, 3));
    std::string quote = length == 3 ? std::string(detail::DEFAULT_CURRENCY)
                                    : std::string(utf8::skip_code_points(symbol, 3));
    return InstrumentSpec(std::move(base), std::string(asset_code::FX), {}, {}, {},
                          std::string(detail::FX_EXCHANGE), std::move(quote));
}

InstrumentSpec crypto(std::string symbol, const std::vector<std::string_view>& parts,
                      std::optional<std::string> default_exchange) {
    auto exchange = named_part(parts, 2);
    return InstrumentSpec(std::move(symbol), std::string(asset_code::CRYPTO), {}, {}, {},
                          exchange ? std::move(exchange) : std::move(default_exchange),
                          std::string(detail::DEFAULT_CURRENCY));
}

// Serves index and CFD, the two forms that can name a currency in a part of its own, after the
// exchange.
InstrumentSpec index_like(std::string symbol, std::string_view code,
                          const std::vector<std::string_view>& parts) {
    return InstrumentSpec(std::move(symbol), std::string(code), {}, {}, {},
                          named_part(parts, 2).value_or(std::string(detail::SMART_EXCHANGE)),
                          named_part(parts, 3).value_or(std::string(detail::DEFAULT_CURRENCY)));
}

// Mixing in the shifted seed makes the result depend on order, so the same text in another field,
// say right instead of expiry, leads to a different mix.
void combine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Absent hashes apart from the empty text.
std::size_t optional_hash(const std::optional<std::string>& text) {
    return text ? std::hash<std::string>{}(*text) : 0x5bd1e995U;
}

// Agrees with same_strike: every NaN hashes alike, and -0 like +0.
std::size_t strike_hash(std::optional<double> strike) {
    if (!strike) return 0x27d4eb2fU;
    if (std::isnan(*strike)) return 0x165667b1U;
    return std::hash<double>{}(*strike == 0.0 ? 0.0 : *strike);
}

}  // namespace

// Absent equals only absent, not 0. Two NaN strikes count as equal, unlike with ==, so that a spec
// with a NaN strike equals itself and can be found again in a hash table.
bool same_strike(std::optional<double> a, std::optional<double> b) noexcept {
    if (!a || !b) return !a && !b;
    if (std::isnan(*a) || std::isnan(*b)) return std::isnan(*a) && std::isnan(*b);
    return *a == *b;
}

// Stores the parts as given, with no checks and no change of case; on the way from text,
// from_symbol and its builders do that work first.
InstrumentSpec::InstrumentSpec(std::string symbol, std::string asset,
                               std::optional<std::string> expiry, std::optional<double> strike,
                               std::optional<std::string> right,
                               std::optional<std::string> exchange,
                               std::optional<std::string> currency)
    : _symbol(std::move(symbol)),
      _asset(std::move(asset)),
      _expiry(std::move(expiry)),
      _strike(strike),
      _right(std::move(right)),
      _exchange(std::move(exchange)),
      _currency(std::move(currency)) {}

InstrumentSpec InstrumentSpec::from_symbol(std::string_view raw,
                                           std::optional<std::string> default_future_exchange,
                                           std::optional<std::string> default_crypto_exchange) {
    const auto parts = text::split_trimmed(raw, ':');
    // Case does not matter in the symbol or the keyword: one is raised and the other lowered, so
    // "abc:Stock" and "ABC:stock" take the same path.
    std::string symbol = text::to_upper_ascii(parts[0]);
    if (symbol.empty()) throw InvalidArgumentError("Symbol must not be empty");
    // A bare symbol is a stock, so ABC and ABC:stock give equal specs.
    if (parts.size() == 1) return stock(std::move(symbol));

    const std::string keyword = text::to_lower_ascii(parts[1]);
    if (keyword == "stock") return stock(std::move(symbol));
    if (keyword == "call") return option(std::move(symbol), parts, "C");
    if (keyword == "put") return option(std::move(symbol), parts, "P");
    if (keyword == "future") {
        return future(std::move(symbol), parts, std::move(default_future_exchange));
    }
    if (keyword == "fx") return fx(symbol);
    if (keyword == "crypto") {
        return crypto(std::move(symbol), parts, std::move(default_crypto_exchange));
    }
    if (keyword == "index") return index_like(std::move(symbol), asset_code::INDEX, parts);
    if (keyword == "cfd") return index_like(std::move(symbol), asset_code::CFD, parts);

    std::string message = "Unknown asset type " + quoted(parts[1]) + " in " + quoted(raw);
    message += UNKNOWN_ASSET_HINT;
    throw InvalidArgumentError(message);
}

// Works on a copy, so the original keeps its exchange. The new value is stored unchanged, and an
// absent one clears the exchange.
InstrumentSpec InstrumentSpec::with_exchange(std::optional<std::string> exchange) const {
    InstrumentSpec copy = *this;
    copy._exchange = std::move(exchange);
    return copy;
}

// SYMBOL:CALL|PUT:STRIKE:EXPIRY for options, SYMBOL:FUTURE:EXPIRY for futures.
std::string InstrumentSpec::_dated_text() const {
    // To be called for options and futures only, since whatever is not an option prints as a
    // future. A call at 150 gives "ABC:CALL:150:" followed by the expiry.
    std::string out = _symbol;
    if (_asset == asset_code::OPTION) {
        out += _right == "C" ? ":CALL:" : ":PUT:";
        out += strike_text(_strike);
        out += ':';
    } else {
        out += ":FUTURE:";
    }
    append_field(out, _expiry);
    return out;
}

// Options always show an exchange: an absent one prints as the smart default, so a spec without an
// exchange and one that names the default share a key though they are not equal. A future or
// crypto with a blank exchange prints none. Stocks, and any asset not tested here, come down to
// the bare symbol.
std::string InstrumentSpec::key() const {
    if (_asset == asset_code::OPTION) {
        return _dated_text() + ':' +
               (blank(_exchange) ? std::string(detail::SMART_EXCHANGE) : *_exchange);
    }
    if (_asset == asset_code::FUTURE) return with_exchange_part(_dated_text(), _exchange, {});
    // Joins base and quote again, so a spec read from EUR:fx prints the full pair; the exchange is
    // not part of the text.
    if (_asset == asset_code::FX) {
        std::string out = _symbol;
        append_field(out, _currency);
        return out + ":FX";
    }
    if (_asset == asset_code::CRYPTO) {
        return with_exchange_part(_symbol + ":CRYPTO", _exchange, {});
    }
    if (_asset == asset_code::INDEX || _asset == asset_code::CFD) {
        // A currency is printed only after an exchange.
        std::string out = _symbol + (_asset == asset_code::INDEX ? ":INDEX" : ":CFD");
        // from_symbol reads a currency from the part after the exchange, so one printed without an
        // exchange before it would be taken for the exchange.
        if (!blank(_exchange)) {
            out += ':' + *_exchange;
            if (!blank(_currency)) out += ':' + *_currency;
        }
        return out;
    }
    return _symbol;
}

// Shorter than key() when an option or future has the default exchange of its kind. A future that
// drops it gets it back on parsing only if the caller passes the same default to from_symbol.
std::string InstrumentSpec::canonical_symbol() const {
    if (_asset == asset_code::OPTION)
        return with_exchange_part(_dated_text(), _exchange, detail::SMART_EXCHANGE);
    if (_asset == asset_code::FUTURE)
        return with_exchange_part(_dated_text(), _exchange, detail::DEFAULT_FUT_EXCHANGE);
    return key();
}

bool operator==(const InstrumentSpec& a, const InstrumentSpec& b) {
    return a._symbol == b._symbol && a._asset == b._asset && a._expiry == b._expiry &&
           same_strike(a._strike, b._strike) && a._right == b._right &&
           a._exchange == b._exchange && a._currency == b._currency;
}

// Strikes and optional fields go through their own helpers so that values equal under == hash
// alike, absent ones included; the order of the combine calls is part of the result.
std::size_t InstrumentSpec::hash() const {
    std::size_t seed = std::hash<std::string>{}(_symbol);
    combine(seed, std::hash<std::string>{}(_asset));
    combine(seed, optional_hash(_expiry));
    combine(seed, strike_hash(_strike));
    combine(seed, optional_hash(_right));
    combine(seed, optional_hash(_exchange));
    combine(seed, optional_hash(_currency));
    return seed;
}

}  // namespace tickwell::providers
