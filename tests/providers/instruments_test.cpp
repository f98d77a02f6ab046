/*
 * Pins down how symbol text becomes an instrument value, and how such values are spelled,
 * compared, hashed and copied. Rows built by ok() or fails() go to check(), which parses the raw
 * text and then compares either the error message or the fields, key and canonical symbol. Whether
 * the error string is empty decides between those two paths. Specs built straight from fields
 * cover combinations that the text rows do not reach, and number literals are tested on their own.
 */
#include "providers/instruments.hpp"
#include "providers/number_literal.hpp"

#include "common/errors.hpp"
#include "common/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace tickwell::providers {
namespace {

// Every field of a value on one line, "-" for an absent field; the strike in repr form.
std::string fields_of(const InstrumentSpec& instrument) {
    // A present but empty field yields nothing between the bars, so it stays distinct from an
    // absent one, shown as a dash.
    const auto text = [](const std::optional<std::string>& field) {
        return field ? *field : std::string("-");
    };
    return instrument.symbol() + "|" + instrument.asset() + "|" + text(instrument.expiry()) + "|" +
           (instrument.strike() ? numfmt::repr_double(*instrument.strike()) : "-") + "|" +
           text(instrument.right()) + "|" + text(instrument.exchange()) + "|" +
           text(instrument.currency());
}

struct GrammarCase {
    std::string raw;
    std::optional<std::string> future_default;
    std::optional<std::string> crypto_default;
    std::string fields;  // empty when the parse must fail
    std::string key;
    // Shorter than the key where the exchange is the usual one: GC at CME has the key
    // GC:FUTURE:202506:CME but the canonical form GC:FUTURE:202506, and options drop SMART in the
    // same way.
    std::string canonical;
    std::string error;
};

GrammarCase ok(std::string raw, std::string fields, std::string key, std::string canonical) {
    return {std::move(raw), {}, {}, std::move(fields), std::move(key), std::move(canonical), {}};
}

// The error must not be empty, since check() would otherwise take the row as one that has to
// parse.
GrammarCase fails(std::string raw, std::string error) {
    return {std::move(raw), {}, {}, {}, {}, {}, std::move(error)};
}

// The keyword is expected trimmed but in its own case, and the raw text with its spaces intact: '
// aapl : Bond ' is reported as 'Bond' in ' aapl : Bond '.
std::string unknown_asset(std::string_view keyword, std::string_view raw) {
    return "Unknown asset type '" + std::string(keyword) + "' in '" + std::string(raw) +
           "'. Use stock, call, put, future, fx, crypto, index, or cfd";
}

constexpr std::string_view OPTION_FORM =
    "Option symbol must be SYMBOL:call|put:STRIKE:YYYYMMDD[:EXCHANGE]";
constexpr std::string_view FUTURE_FORM =
    "Future symbol must be SYMBOL:future:YYYYMMDD|YYYYMM[:EXCHANGE]";
constexpr std::string_view FX_FORM = "FX symbol must be a 3-letter currency or 6-letter pair";

void check(const GrammarCase& c) {
    SCOPED_TRACE("input: '" + c.raw.substr(0, 80) + "'");
    if (!c.error.empty()) {
        try {
            InstrumentSpec::from_symbol(c.raw, c.future_default, c.crypto_default);
            ADD_FAILURE() << "parsed, expected: " << c.error.substr(0, 200);
        } catch (const InvalidArgumentError& error) {
            EXPECT_EQ(error.what(), c.error);
        }
        return;
    }
    const auto instrument = InstrumentSpec::from_symbol(c.raw, c.future_default, c.crypto_default);
    // Comparing rendered text lets a NaN strike match its expectation, which comparing doubles
    // with == could not do, and tells -0.0 from 0.0.
    EXPECT_EQ(fields_of(instrument), c.fields);
    EXPECT_EQ(instrument.key(), c.key);
    EXPECT_EQ(instrument.canonical_symbol(), c.canonical);
}

// Strikes are read as numbers and printed back from the number, so different spellings meet: 1e2
// gives 100.0 in the fields and 100 in the key, 1_000 gives 1000, and 1e22 is written out in full.
// Expiries are judged by their digits and length, not by the calendar, which is why 20241399
// parses while 240119 does not.
TEST(SymbolGrammar, ParsesEveryFormAndRefusesWithTheExactMessage) {
    // Missing parts are filled by asset type. An option without an exchange gets SMART, whether
    // the part is absent or empty; a currency of three characters is quoted in USD, so EUR becomes
    // EURUSD; a future or crypto stays without an exchange. A stock's exchange part such as NYSE
    // leaves no trace, and a part after an option's exchange is ignored.
    std::vector<GrammarCase> cases = {
        ok("aapl", "AAPL|STK|-|-|-|SMART|USD", "AAPL", "AAPL"),
        ok("  brk b  ", "BRK B|STK|-|-|-|SMART|USD", "BRK B", "BRK B"),
        ok("AAPL:Stock:NYSE", "AAPL|STK|-|-|-|SMART|USD", "AAPL", "AAPL"),
        ok("AAPL:call:150:20240119", "AAPL|OPT|20240119|150.0|C|SMART|USD",
           "AAPL:CALL:150:20240119:SMART", "AAPL:CALL:150:20240119"),
        ok("aapl:PUT:152.5:20240119:cboe", "AAPL|OPT|20240119|152.5|P|CBOE|USD",
           "AAPL:PUT:152.5:20240119:CBOE", "AAPL:PUT:152.5:20240119:CBOE"),
        ok("AAPL:call:150:20240119:smart", "AAPL|OPT|20240119|150.0|C|SMART|USD",
           "AAPL:CALL:150:20240119:SMART", "AAPL:CALL:150:20240119"),
        ok("AAPL:call:150:20240119:", "AAPL|OPT|20240119|150.0|C|SMART|USD",
           "AAPL:CALL:150:20240119:SMART", "AAPL:CALL:150:20240119"),
        ok("AAPL:call:1e2:20240119", "AAPL|OPT|20240119|100.0|C|SMART|USD",
           "AAPL:CALL:100:20240119:SMART", "AAPL:CALL:100:20240119"),
        ok("AAPL:call:0.00001:20240119", "AAPL|OPT|20240119|1e-05|C|SMART|USD",
           "AAPL:CALL:1e-05:20240119:SMART", "AAPL:CALL:1e-05:20240119"),
        ok("AAPL:call:1_000:20240119", "AAPL|OPT|20240119|1000.0|C|SMART|USD",
           "AAPL:CALL:1000:20240119:SMART", "AAPL:CALL:1000:20240119"),
        ok("AAPL:call:-5:20240119", "AAPL|OPT|20240119|-5.0|C|SMART|USD",
           "AAPL:CALL:-5:20240119:SMART", "AAPL:CALL:-5:20240119"),
        ok("AAPL:call:nan:20240119", "AAPL|OPT|20240119|nan|C|SMART|USD",
           "AAPL:CALL:nan:20240119:SMART", "AAPL:CALL:nan:20240119"),
        ok("AAPL:call:-0:20240119", "AAPL|OPT|20240119|-0.0|C|SMART|USD",
           "AAPL:CALL:0:20240119:SMART", "AAPL:CALL:0:20240119"),
        ok("AAPL:call:1e22:20240119", "AAPL|OPT|20240119|1e+22|C|SMART|USD",
           "AAPL:CALL:10000000000000000000000:20240119:SMART",
           "AAPL:CALL:10000000000000000000000:20240119"),
        ok("AAPL:put:-Infinity:20240119", "AAPL|OPT|20240119|-inf|P|SMART|USD",
           "AAPL:PUT:-inf:20240119:SMART", "AAPL:PUT:-inf:20240119"),
        ok("AAPL:call:150.0:20240119:CBOE:X", "AAPL|OPT|20240119|150.0|C|CBOE|USD",
           "AAPL:CALL:150:20240119:CBOE", "AAPL:CALL:150:20240119:CBOE"),
        ok("AAPL:call:150:20241399", "AAPL|OPT|20241399|150.0|C|SMART|USD",
           "AAPL:CALL:150:20241399:SMART", "AAPL:CALL:150:20241399"),
        ok("ES:future:202503", "ES|FUT|202503|-|-|-|-", "ES:FUTURE:202503", "ES:FUTURE:202503"),
        ok("es:FUTURE:202503:globex", "ES|FUT|202503|-|-|GLOBEX|-", "ES:FUTURE:202503:GLOBEX",
           "ES:FUTURE:202503:GLOBEX"),
        ok("GC:future:202506:CME", "GC|FUT|202506|-|-|CME|-", "GC:FUTURE:202506:CME",
           "GC:FUTURE:202506"),
        ok("EUR:fx", "EUR|CASH|-|-|-|IDEALPRO|USD", "EURUSD:FX", "EURUSD:FX"),
        ok("eurgbp:fx", "EUR|CASH|-|-|-|IDEALPRO|GBP", "EURGBP:FX", "EURGBP:FX"),
        ok("EUR:fx:IDEALPRO", "EUR|CASH|-|-|-|IDEALPRO|USD", "EURUSD:FX", "EURUSD:FX"),
        ok("12$:fx", "12$|CASH|-|-|-|IDEALPRO|USD", "12$USD:FX", "12$USD:FX"),
        // FX lengths count code points, and a pair is cut between whole characters.
        ok("€€€:fx", "€€€|CASH|-|-|-|IDEALPRO|USD", "€€€USD:FX", "€€€USD:FX"),
        ok("€€€gbp:fx", "€€€|CASH|-|-|-|IDEALPRO|GBP", "€€€GBP:FX", "€€€GBP:FX"),
        ok("eur€€€:fx", "EUR|CASH|-|-|-|IDEALPRO|€€€", "EUR€€€:FX", "EUR€€€:FX"),
        fails("€€:fx", std::string(FX_FORM)),
        fails("aé:fx", std::string(FX_FORM)),
        fails("EURO:fx", std::string(FX_FORM)),
        fails("EUR.USD:fx", std::string(FX_FORM)),
        ok("BTC:crypto", "BTC|CRYPTO|-|-|-|-|USD", "BTC:CRYPTO", "BTC:CRYPTO"),
        ok("eth:crypto:zerohash", "ETH|CRYPTO|-|-|-|ZEROHASH|USD", "ETH:CRYPTO:ZEROHASH",
           "ETH:CRYPTO:ZEROHASH"),
        ok("SPX:index", "SPX|IND|-|-|-|SMART|USD", "SPX:INDEX:SMART:USD", "SPX:INDEX:SMART:USD"),
        ok("DAX:index:eurex:eur", "DAX|IND|-|-|-|EUREX|EUR", "DAX:INDEX:EUREX:EUR",
           "DAX:INDEX:EUREX:EUR"),
        ok("IBUS500:cfd::eur", "IBUS500|CFD|-|-|-|SMART|EUR", "IBUS500:CFD:SMART:EUR",
           "IBUS500:CFD:SMART:EUR"),
        // White space and case are ASCII only: a no-break space is part of the symbol.
        ok("\x1c\taapl \x1f", "AAPL|STK|-|-|-|SMART|USD", "AAPL", "AAPL"),
        ok("\u00a0éaapl", "\u00a0éAAPL|STK|-|-|-|SMART|USD", "\u00a0éAAPL", "\u00a0éAAPL"),
        fails("", "Symbol must not be empty"),
        fails(" \t ", "Symbol must not be empty"),
        fails(":call", "Symbol must not be empty"),
        fails("AAPL:", unknown_asset("", "AAPL:")),
        fails("BRK:B", unknown_asset("B", "BRK:B")),
        fails("AAPL:STK", unknown_asset("STK", "AAPL:STK")),
        fails(" aapl : Bond ", unknown_asset("Bond", " aapl : Bond ")),
        fails("AAPL:call:150", std::string(OPTION_FORM)),
        fails("AAPL:call:abc:2024", "Invalid option strike 'abc'"),
        fails("AAPL:call::20240119", "Invalid option strike ''"),
        fails("AAPL:call:0x10:20240119", "Invalid option strike '0x10'"),
        fails("AAPL:call:1,000:20240119", "Invalid option strike '1,000'"),
        fails("AAPL:call:١٥٠:20240119", "Invalid option strike '١٥٠'"),
        fails("AAPL:call:150:240119", "Invalid option expiry '240119' (expected YYYYMMDD)"),
        fails("AAPL:call:150:2024-01-19", "Invalid option expiry '2024-01-19' (expected YYYYMMDD)"),
        fails("ES:future", std::string(FUTURE_FORM)),
        fails("ES:future:2025-03", "Invalid future expiry '2025-03' (expected YYYYMMDD or YYYYMM)"),
        fails("ES:future:2025031", "Invalid future expiry '2025031' (expected YYYYMMDD or YYYYMM)"),
    };
    GrammarCase cme = ok("ES:future:202503", "ES|FUT|202503|-|-|CME|-", "ES:FUTURE:202503:CME",
                         "ES:FUTURE:202503");
    cme.future_default = "CME";
    // Unlike CME, a default of NYMEX stays in the canonical form, so parsing that text again needs
    // no default to find the exchange.
    GrammarCase nymex = ok("CL:future:20250320", "CL|FUT|20250320|-|-|NYMEX|-",
                           "CL:FUTURE:20250320:NYMEX", "CL:FUTURE:20250320:NYMEX");
    nymex.future_default = "NYMEX";
    // The trailing colon leaves an empty exchange part, which counts as not given, so the default
    // applies.
    GrammarCase paxos =
        ok("BTC:crypto:", "BTC|CRYPTO|-|-|-|PAXOS|USD", "BTC:CRYPTO:PAXOS", "BTC:CRYPTO:PAXOS");
    paxos.crypto_default = "PAXOS";
    cases.insert(cases.end(), {cme, nymex, paxos});

    for (const auto& c : cases) check(c);
}

// Megabyte inputs are read in one linear pass and answered like any other input.
TEST(SymbolGrammar, AnswersMegabyteSymbols) {
    const std::size_t size = std::size_t{1} << 20;
    // A 1 followed by 1,048,576 zeros is far above the largest double, near 1.8e308, so the strike
    // becomes infinity and no error is raised.
    const std::string huge_strike = "1" + std::string(size, '0');
    const std::string tiny_strike = "0." + std::string(size, '0') + "1";
    // Grows by two characters a turn to exactly 1,048,576. What makes the text invalid comes at
    // its very end: the last underscore has no digit after it.
    std::string junk_strike;
    while (junk_strike.size() < size) junk_strike += "1_";
    const std::string junk_keyword(size, 'x');
    // The part after the first colon is empty, so the result is the same unknown asset message as
    // for AAPL: with a blank keyword.
    const std::string many_colons = "AAPL" + std::string(size, ':');

    check(ok("AAPL:call:" + huge_strike + ":20240119", "AAPL|OPT|20240119|inf|C|SMART|USD",
             "AAPL:CALL:inf:20240119:SMART", "AAPL:CALL:inf:20240119"));
    check(ok("AAPL:call:" + tiny_strike + ":20240119", "AAPL|OPT|20240119|0.0|C|SMART|USD",
             "AAPL:CALL:0:20240119:SMART", "AAPL:CALL:0:20240119"));
    check(fails("AAPL:call:" + junk_strike + ":20240119",
                "Invalid option strike '" + junk_strike + "'"));
    check(fails("AAPL:" + junk_keyword, unknown_asset(junk_keyword, "AAPL:" + junk_keyword)));
    check(fails(many_colons, unknown_asset("", many_colons)));
}

// Values are built from fields without the parser, so they can hold what the text rows do not,
// such as a right of X or an option with no expiry.
TEST(InstrumentSpec, KeyAndCanonicalSymbolOfBuiltValues) {
    struct Case {
        // Braced rows below list symbol, asset, expiry, strike, right, exchange and currency in
        // that order; trailing ones may be left out.
        InstrumentSpec instrument;
        std::string key;
        std::string canonical;
    };
    // An empty exchange on an option still reads SMART in the key, and a right of X is spelled
    // PUT. Missing expiry and strike keep their places as empty parts, giving AAPL:CALL:::SMART.
    // The strike keeps full double precision, so 0.1 + 0.2 reads 0.30000000000000004. An index
    // omits an absent or empty exchange or currency, and the asset type BOND falls back to the
    // bare symbol.
    const std::vector<Case> cases = {
        {{"AAPL", "STK", {}, {}, {}, "NASDAQ", "USD"}, "AAPL", "AAPL"},
        {{"AAPL", "OPT", "20240119", 150.0, "C", "", "USD"},
         "AAPL:CALL:150:20240119:SMART",
         "AAPL:CALL:150:20240119"},
        {{"AAPL", "OPT", "20240119", 0.1 + 0.2, "X", "CBOE"},
         "AAPL:PUT:0.30000000000000004:20240119:CBOE",
         "AAPL:PUT:0.30000000000000004:20240119:CBOE"},
        {{"AAPL", "OPT", {}, {}, "C"}, "AAPL:CALL:::SMART", "AAPL:CALL::"},
        {{"AAPL", "OPT", "20240119", 9.99e-05, "P"},
         "AAPL:PUT:9.99e-05:20240119:SMART",
         "AAPL:PUT:9.99e-05:20240119"},
        {{"ES", "FUT", "20250321", {}, {}, ""}, "ES:FUTURE:20250321", "ES:FUTURE:20250321"},
        {{"ES", "FUT", "20250321", {}, {}, "CME"}, "ES:FUTURE:20250321:CME", "ES:FUTURE:20250321"},
        {{"EUR", "CASH", {}, {}, {}, "IDEALPRO"}, "EUR:FX", "EUR:FX"},
        {{"BTC", "CRYPTO", {}, {}, {}, "", "USD"}, "BTC:CRYPTO", "BTC:CRYPTO"},
        {{"SPX", "IND", {}, {}, {}, {}, "USD"}, "SPX:INDEX", "SPX:INDEX"},
        {{"SPX", "IND", {}, {}, {}, "CBOE", ""}, "SPX:INDEX:CBOE", "SPX:INDEX:CBOE"},
        {{"IBUS500", "CFD", {}, {}, {}, "SMART", "EUR"},
         "IBUS500:CFD:SMART:EUR",
         "IBUS500:CFD:SMART:EUR"},
        {{"XYZ", "BOND", "2030", 1.0, "C", "NYSE", "USD"}, "XYZ", "XYZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.instrument.key(), c.key);
        EXPECT_EQ(c.instrument.canonical_symbol(), c.canonical);
    }
}

static_assert(std::is_copy_assignable_v<InstrumentSpec>, "values are reassigned in maps");

// An unordered_map needs equal keys to hash alike. Two strikes make that hard: NaN is unequal to
// itself under ==, and 0.0 equals -0.0 although their bits differ, so both equality and hash have
// to treat these cases specially.
TEST(InstrumentSpec, EqualValuesHashAlikeAndServeAsMapKeys) {
    const auto plain = InstrumentSpec::from_symbol("AAPL:call:150:20240119");
    const auto spelled = InstrumentSpec::from_symbol("AAPL:CALL:150.0:20240119:SMART");
    const auto nan_a = InstrumentSpec::from_symbol("AAPL:call:nan:20240119");
    const auto nan_b = InstrumentSpec::from_symbol("AAPL:call:-NaN:20240119");
    const auto zero = InstrumentSpec::from_symbol("AAPL:call:0:20240119");
    const auto minus_zero = InstrumentSpec::from_symbol("AAPL:call:-0.0:20240119");
    const std::hash<InstrumentSpec> hash;

    EXPECT_EQ(plain, spelled);
    EXPECT_EQ(hash(plain), hash(spelled));
    EXPECT_EQ(nan_a, nan_b);
    EXPECT_EQ(hash(nan_a), hash(nan_b));
    EXPECT_EQ(zero, minus_zero);
    EXPECT_EQ(hash(zero), hash(minus_zero));
    EXPECT_FALSE(nan_a == zero);
    EXPECT_FALSE(plain == InstrumentSpec::from_symbol("AAPL:call:150.5:20240119"));

    const InstrumentSpec absent_exchange("EUR", "CASH");
    const InstrumentSpec empty_exchange("EUR", "CASH", {}, {}, {}, "");
    // An exchange that was not given and one given as empty text are different values, so they
    // also take separate map entries below.
    EXPECT_FALSE(absent_exchange == empty_exchange);

    std::unordered_map<InstrumentSpec, int> map;
    map.emplace(nan_a, 1);
    map.emplace(minus_zero, 2);
    map.emplace(absent_exchange, 3);
    map.emplace(empty_exchange, 4);
    EXPECT_EQ(map.size(), 4U);
    // Both lookups use the other form of the stored key, and at() would throw if it were not
    // found.
    EXPECT_EQ(map.at(nan_b), 1);
    EXPECT_EQ(map.at(zero), 2);

    const auto moved = plain.with_exchange("CBOE");
    EXPECT_EQ(moved.exchange(), "CBOE");
    EXPECT_EQ(plain.exchange(), "SMART");
    EXPECT_EQ(fields_of(moved), "AAPL|OPT|20240119|150.0|C|CBOE|USD");
}

TEST(NumberLiteral, AcceptsTheLiteralFormsOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    // Underscores may separate digits in the whole, fraction and exponent parts: 1_0.0_5e1_0 is
    // 10.05 times 10 to the 10th, or 100500000000. Values too large become infinity and values too
    // small become zero, without a refusal.
    const std::vector<std::pair<std::string, double>> accepted = {
        {"150", 150},       {"+152.5", 152.5},  {"5.", 5},
        {".5", 0.5},        {"-5", -5},         {"1e2", 100},
        {"1.5E-3", 0.0015}, {"1_000", 1000},    {"1_0.0_5e1_0", 100500000000.0},
        {"0.1", 0.1},       {"1e400", inf},     {"-1e400", -inf},
        {"inf", inf},       {"+Infinity", inf}, {"-iNF", -inf},
        {"1e-400", 0},
    };
    for (const auto& [text, value] : accepted) {
        SCOPED_TRACE(text);
        const auto parsed = parse_number_literal(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, value);
    }
    // Kept out of the table above because NaN compares unequal to itself, so EXPECT_EQ would fail
    // even on a right result.
    for (const std::string text : {"nan", "NaN", "-nan"}) {
        const auto parsed = parse_number_literal(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_TRUE(std::isnan(*parsed)) << text;
    }
    // An underscore needs a digit on both sides, so 1__000, 1_.5 and 1e_5 are refused. Surrounding
    // spaces are refused too, which leaves trimming to the caller, and so are hexadecimal,
    // thousands commas and digits outside ASCII.
    for (const std::string text :
         {"",          "+",      "-",   ".",    "e5",    "1e",   "1e+",  "0x10", "1,000",
          "1__000",    "_1",     "1_",  "1_.5", "1._5",  "1e_5", " 1",   "1 ",   "infinit",
          "infinityy", "nan(1)", "--1", "+-1",  "1.2.3", "1d",   "inf5", "١٥٠"}) {
        EXPECT_FALSE(parse_number_literal(text).has_value()) << "'" << text << "'";
    }
}

}  // namespace
}  // namespace tickwell::providers
