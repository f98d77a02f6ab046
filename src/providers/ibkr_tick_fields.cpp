/*
 * Turns a ticker's current numbers into a fixed list of output fields, filling gaps by security
 * type. Prices and sizes first pass the quote rule, which folds the ways of saying no data into
 * null. The type then decides which other price may supply a missing last and whether a missing
 * size becomes 0 or a blank. Those fallbacks look for null, so they run before nulls are turned
 * into blank cells. No state is shared; the helpers work only on what they are passed.
 */
#include "providers/ibkr_tick_fields.hpp"

#include "common/text.hpp"
#include "tws/contract_codes.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tickwell::providers {

namespace {

enum class SecType { Stock, Option, Future, Fx, Crypto, Index, Cfd, Other };

// A ticker without a contract, or with a type not listed here, becomes Other: its missing bid,
// ask, last and close come out as blanks and its missing last size as 0, while missing bid and ask
// sizes stay null.
SecType sec_type_of(const tws::Contract* contract) {
    if (contract == nullptr) return SecType::Other;
    const std::string_view type = contract->secType;
    if (type == tws::sec_type::STOCK) return SecType::Stock;
    if (type == tws::sec_type::OPTION || type == tws::sec_type::FUTURE_OPTION)
        return SecType::Option;
    if (type == tws::sec_type::FUTURE) return SecType::Future;
    if (type == tws::sec_type::FOREX) return SecType::Fx;
    if (type == tws::sec_type::CRYPTO) return SecType::Crypto;
    if (type == tws::sec_type::INDEX) return SecType::Index;
    if (type == tws::sec_type::CFD) return SecType::Cfd;
    return SecType::Other;
}

// The types whose missing sizes read as the integer 0.
bool has_size_placeholder(SecType type) {
    return type == SecType::Stock || type == SecType::Fx || type == SecType::Future ||
           type == SecType::Index;
}

bool is_blank_text(const Json& value) {
    return value.is_string() && text::trim_ascii(value.get_ref<const std::string&>()).empty();
}

// NaN is no data; the greeks keep -1 as a value.
Json plain_value(double value) { return std::isnan(value) ? Json() : Json(value); }

// The quote rule: no data, a blank text and the broker's -1 all read as null.
Json quote_value(const Json& value) {
    if (value.is_null() || is_blank_text(value)) return Json();
    if (value.is_number()) {
        const double number = value.get<double>();
        if (std::isnan(number) || number == -1.0) return Json();
    }
    return value;
}

Json quote_value(double value) { return quote_value(Json(value)); }

// The quote rule, then any number as a double. The ticker only holds numbers, so the only
// text that reaches here is a blank placeholder, which the quote rule already made null.
Json coerce_price(const Json& value) {
    Json quoted = quote_value(value);
    return quoted.is_number() ? Json(quoted.get<double>()) : Json();
}

Json first_present(std::initializer_list<Json> candidates) {
    for (const Json& candidate : candidates) {
        if (!candidate.is_null()) return candidate;
    }
    return Json();
}

// Both sides are needed: 10 and 11 give 10.5, while one missing or blank side gives null.
Json mid_price(const Json& bid, const Json& ask) {
    const Json bid_num = coerce_price(bid);
    const Json ask_num = coerce_price(ask);
    if (bid_num.is_null() || ask_num.is_null()) return Json();
    return Json((bid_num.get<double>() + ask_num.get<double>()) / 2);
}

// Integers stay integers, 3 becoming 300, and 2.5 becomes 250.0. The value must be a number, which
// is why display_size returns early on null.
Json times_hundred(const Json& value) {
    if (value.is_number_integer()) return Json(value.get<std::int64_t>() * 100);
    return Json(value.get<double>() * 100);
}

Json display_size(const Json& value, bool us_stock) {
    Json quoted = quote_value(value);
    if (quoted.is_null() || !us_stock) return quoted;
    return times_hundred(quoted);
}

// A size that is present comes back as a double. A missing one becomes a blank for a CFD and 0 for
// the other types.
Json normalized_size(SecType type, const Json& value) {
    Json number = coerce_price(value);
    if (!number.is_null()) return number;
    if (type == SecType::Cfd) return Json("");
    return Json(0);
}

Json depth_price(const std::vector<tws::DomLevel>& levels) {
    return levels.empty() ? Json() : quote_value(levels.front().price);
}

Json depth_size(const std::vector<tws::DomLevel>& levels) {
    return levels.empty() ? Json() : quote_value(levels.front().size);
}

Json blank_if_null(Json value) { return value.is_null() ? Json("") : value; }

// An option's last price taken from its close ("C"), mark ("M") or model price ("O"), as the
// marker followed by the price with two decimals; null when none of them is known.
Json option_fallback_last(const tws::Ticker& ticker, const Json& close_value, const Json& mark) {
    const std::pair<char, Json> sources[] = {
        {'C', coerce_price(close_value)},
        {'M', mark},
        {'O',
         ticker.modelGreeks ? coerce_price(quote_value(ticker.modelGreeks->optPrice)) : Json()},
    };
    // The first known price wins, so a mark of 3.456 with no close gives "M3.46". The mark is used
    // as passed because the caller has already coerced it.
    for (const auto& [marker, price] : sources) {
        if (!price.is_null()) return Json(fmt::format("{}{:.2f}", marker, price.get<double>()));
    }
    return Json();
}

// Picks one whole set, so values from different sets are not mixed. The result refers into the
// ticker and is empty when all three sets are, so it must be tested before use.
const std::optional<tws::OptionComputation>& chosen_greeks(const tws::Ticker& ticker) {
    if (ticker.modelGreeks) return ticker.modelGreeks;
    if (ticker.lastGreeks) return ticker.lastGreeks;
    return ticker.bidGreeks;
}

}  // namespace

Json detail::_ticker_to_fields(const tws::Ticker& ticker) {
    const tws::Contract* contract = ticker.contract.get();
    const SecType type = sec_type_of(contract);
    const bool is_option = type == SecType::Option;
    const bool is_crypto = type == SecType::Crypto;
    // Only US dollar stocks get their sizes multiplied by 100: a bid size of 3 comes out as 300 in
    // bidsize and 3 in bidlots.
    const bool us_stock =
        type == SecType::Stock && contract != nullptr && contract->currency == "USD";
    const Json mark = coerce_price(quote_value(ticker.markPrice));

    Json bid_size = quote_value(ticker.bidSize);
    Json ask_size = quote_value(ticker.askSize);
    const Json last_size = quote_value(ticker.lastSize);
    Json close_value = quote_value(ticker.close);
    Json last_value = quote_value(ticker.last);
    Json last_size_value = display_size(last_size, us_stock);

    // The marked text replaces only a missing last price, and the last size goes blank with it,
    // since that price is not a last trade.
    if (is_option && last_value.is_null()) {
        Json fallback = option_fallback_last(ticker, close_value, mark);
        if (!fallback.is_null()) {
            last_value = std::move(fallback);
            last_size_value = "";
        }
    }

    if (is_crypto) {
        // Last is filled before close, and each can borrow from the other: with only a mark of 100
        // both become 100, with only a last of 101 the close becomes 101, and with none of the
        // three both stay null.
        if (last_value.is_null()) last_value = first_present({coerce_price(close_value), mark});
        if (close_value.is_null()) close_value = first_present({mark, coerce_price(last_value)});
    }
    if (type == SecType::Cfd && last_value.is_null() && !mark.is_null()) last_value = mark;

    Json bid_value = quote_value(ticker.bid);
    Json ask_value = quote_value(ticker.ask);
    if (is_crypto) {
        // Each depth value replaces the streamed one on its own, so a missing depth size leaves
        // the ticker's own size beside a depth price.
        auto take_depth = [](Json& target, Json depth) {
            if (!depth.is_null()) target = std::move(depth);
        };
        take_depth(bid_value, depth_price(ticker.domBids));
        take_depth(ask_value, depth_price(ticker.domAsks));
        take_depth(bid_size, depth_size(ticker.domBids));
        take_depth(ask_size, depth_size(ticker.domAsks));
    }

    // Placed after bid and ask are read, for the midpoint, and before the blanks below, because
    // first_present passes over nulls only.
    if (type == SecType::Index && last_value.is_null()) {
        last_value =
            first_present({mark, mid_price(bid_value, ask_value), coerce_price(close_value)});
    }

    // bid_size and ask_size feed the lots fields too, so a missing one reads 0 in both; last_size
    // is left alone, so a missing lastlots stays null.
    if (has_size_placeholder(type)) {
        bid_size = normalized_size(type, bid_size);
        ask_size = normalized_size(type, ask_size);
        last_size_value = normalized_size(type, last_size_value);
    } else if (type == SecType::Cfd) {
        last_size_value = normalized_size(type, last_size_value);
        if (last_value.is_null()) last_value = mid_price(bid_value, ask_value);
    } else if (is_crypto) {
        last_size_value = normalized_size(type, last_size_value);
    }

    if (!is_option && !is_crypto) {
        bid_value = blank_if_null(std::move(bid_value));
        ask_value = blank_if_null(std::move(ask_value));
        close_value = blank_if_null(std::move(close_value));
        if (last_value.is_null()) last_value = blank_if_null(coerce_price(close_value));
        if (has_size_placeholder(type) || type == SecType::Cfd) {
            last_size_value = normalized_size(type, last_size_value);
        } else {
            Json number = coerce_price(last_size_value);
            last_size_value = number.is_null() ? Json(0) : std::move(number);
        }
    }
    if (is_option) {
        bid_value = blank_if_null(std::move(bid_value));
        ask_value = blank_if_null(std::move(ask_value));
    }

    const auto& greeks = chosen_greeks(ticker);
    // Used only when the ticker has no greeks at all: null for an option, a blank for other types.
    // Where a set exists, the lambda reads a NaN in it as null whatever the type.
    const Json greek_default = is_option ? Json() : Json("");
    auto greek = [&](double tws::OptionComputation::*member) {
        return greeks ? plain_value((*greeks).*member) : greek_default;
    };
    Json undprice = greek(&tws::OptionComputation::undPrice);
    if (is_option && undprice.is_null()) undprice = "";

    Json fields = Json::object();
    auto& out = fields.get_ref<Json::object_t&>();
    out.reserve(21);
    // Appends without looking for an existing name, so each name may be added only once, and the
    // order of the calls is the order of the fields.
    auto add = [&out](const char* key, Json value) { out.emplace_back(key, std::move(value)); };
    add("bid", std::move(bid_value));
    add("ask", std::move(ask_value));
    add("last", std::move(last_value));
    add("close", std::move(close_value));
    add("open", quote_value(ticker.open));
    add("high", quote_value(ticker.high));
    add("low", quote_value(ticker.low));
    add("volume", quote_value(ticker.volume));
    // Must run before bid_size and ask_size are moved into the lots fields below.
    add("bidsize", display_size(bid_size, us_stock));
    add("asksize", display_size(ask_size, us_stock));
    add("lastsize", std::move(last_size_value));
    add("bidlots", std::move(bid_size));
    add("asklots", std::move(ask_size));
    add("lastlots", last_size);
    add("iv", greek(&tws::OptionComputation::impliedVol));
    add("delta", greek(&tws::OptionComputation::delta));
    add("gamma", greek(&tws::OptionComputation::gamma));
    add("theta", greek(&tws::OptionComputation::theta));
    add("vega", greek(&tws::OptionComputation::vega));
    add("optprice", greek(&tws::OptionComputation::optPrice));
    add("undprice", std::move(undprice));
    return fields;
}

}  // namespace tickwell::providers
