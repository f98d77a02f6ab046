/*
 * Writes incoming ticks into a Ticker and tells the caller whether anything changed. Each public
 * function finds its target from the tick type, and a type without a target leaves the ticker
 * alone and returns false. Prices, sizes and plain values go through assign(), which compares
 * before it writes; option computations replace the whole stored value instead. Text is parsed
 * completely before the first write, so a malformed string changes nothing.
 */
#include "tws/tick_decoding.hpp"

#include "common/text.hpp"
#include "tws/tick_types.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace tickwell::tws {

namespace {

// Writes `value` into `field`; true when that is a change (NaN to NaN is none).
bool assign(double& field, double value) {
    // NaN never equals itself, so without the second test a field that stays unset would count as
    // changed on every tick.
    if (field == value || (std::isnan(field) && std::isnan(value))) return false;
    field = value;
    return true;
}

// Live and delayed ticks of the same kind share one field, so the ticker does not show which of
// the two wrote it. Null means the type is no price kept here.
double* price_field(Ticker& t, int tickType) {
    switch (tickType) {
        case tick_type::BID:
        case tick_type::DELAYED_BID:
            return &t.bid;
        case tick_type::ASK:
        case tick_type::DELAYED_ASK:
            return &t.ask;
        case tick_type::LAST:
        case tick_type::DELAYED_LAST:
            return &t.last;
        case tick_type::HIGH:
        case tick_type::DELAYED_HIGH:
            return &t.high;
        case tick_type::LOW:
        case tick_type::DELAYED_LOW:
            return &t.low;
        case tick_type::CLOSE:
        case tick_type::DELAYED_CLOSE:
            return &t.close;
        case tick_type::OPEN:
        case tick_type::DELAYED_OPEN:
            return &t.open;
        case tick_type::MARK_PRICE:
            return &t.markPrice;
        default:
            return nullptr;
    }
}

double* size_field(Ticker& t, int tickType) {
    switch (tickType) {
        case tick_type::BID_SIZE:
        case tick_type::DELAYED_BID_SIZE:
            return &t.bidSize;
        case tick_type::ASK_SIZE:
        case tick_type::DELAYED_ASK_SIZE:
            return &t.askSize;
        case tick_type::LAST_SIZE:
        case tick_type::DELAYED_LAST_SIZE:
            return &t.lastSize;
        case tick_type::VOLUME:
        case tick_type::DELAYED_VOLUME:
            return &t.volume;
        default:
            return nullptr;
    }
}

// The size tick that travels inside a price tick.
int size_tick_of_price_tick(int tickType) {
    // High, low, close, open and mark prices have no size of their own; -1 tells
    // apply_tick_price() to ignore the size that came along.
    switch (tickType) {
        case tick_type::BID:
            return tick_type::BID_SIZE;
        case tick_type::ASK:
            return tick_type::ASK_SIZE;
        case tick_type::LAST:
            return tick_type::LAST_SIZE;
        case tick_type::DELAYED_BID:
            return tick_type::DELAYED_BID_SIZE;
        case tick_type::DELAYED_ASK:
            return tick_type::DELAYED_ASK_SIZE;
        case tick_type::DELAYED_LAST:
            return tick_type::DELAYED_LAST_SIZE;
        default:
            return -1;
    }
}

// Returns the optional itself, not its content, so the caller can fill one that is still empty.
std::optional<OptionComputation>* greeks_field(Ticker& t, int tickType) {
    switch (tickType) {
        case tick_type::BID_OPTION_COMPUTATION:
        case tick_type::DELAYED_BID_OPTION_COMPUTATION:
            return &t.bidGreeks;
        case tick_type::ASK_OPTION_COMPUTATION:
        case tick_type::DELAYED_ASK_OPTION_COMPUTATION:
            return &t.askGreeks;
        case tick_type::LAST_OPTION_COMPUTATION:
        case tick_type::DELAYED_LAST_OPTION_COMPUTATION:
            return &t.lastGreeks;
        case tick_type::MODEL_OPTION_COMPUTATION:
        case tick_type::DELAYED_MODEL_OPTION_COMPUTATION:
            return &t.modelGreeks;
        default:
            return nullptr;
    }
}

// A number of the RT Volume string; an empty part is absent, text that is no number is a
// malformed string.
bool parse_part(std::string_view text, std::optional<double>& out) {
    // Absent counts as success: the result is true with `out` empty, and callers have to test
    // both. On failure `out` keeps its old value.
    if (text.empty()) {
        out.reset();
        return true;
    }
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "1.5x" is caught by the pointer
    // test. It also accepts "inf" and "nan", which the isfinite test turns away.
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
        return false;
    }
    out = value;
    return true;
}

// "price;size;time;totalVolume;vwap;singleTrade"
bool apply_rt_volume(Ticker& t, std::string_view value) {
    const auto parts = text::split_keep_empty(value, ';');
    // Empty parts are kept by the split and count towards the six. The last part has to be there
    // but is not read.
    if (parts.size() != 6) return false;
    std::optional<double> price, size, time, volume, vwap;
    if (!parse_part(parts[0], price) || !parse_part(parts[1], size) ||
        !parse_part(parts[2], time) || !parse_part(parts[3], volume) ||
        !parse_part(parts[4], vwap)) {
        return false;
    }
    bool changed = false;
    // `|=` on bool does not short-circuit, so a later assign() still runs after an earlier one
    // reported a change. An absent part keeps the field's old value.
    if (volume) changed |= assign(t.rtVolume, *volume);
    if (vwap) changed |= assign(t.vwap, *vwap);
    if (time) changed |= assign(t.rtTime, *time);
    // A trade of size 0 (an odd lot counted in round lots) tells no usable last size.
    if (price && size && *size > 0) {
        changed |= assign(t.last, *price);
        changed |= assign(t.lastSize, *size);
    }
    return changed;
}

// Exact comparison works because the markers are small whole numbers, which a double holds
// exactly. A value that is already NaN equals no marker and comes back as NaN.
double sentinel_to_nan(double value, double sentinel) { return value == sentinel ? NaN : value; }

// The wire's "not computed" markers of an option computation as NaN: a negative implied
// volatility, delta -2, option price -1, dividend -1, gamma/vega/theta -2, underlying -1.
OptionComputation without_sentinels(OptionComputation c) {
    // Any negative volatility is dropped, whereas the fields below lose just their one marker: a
    // delta of -0.5 or a theta of -1.5 stays.
    if (c.impliedVol < 0) c.impliedVol = NaN;
    c.delta = sentinel_to_nan(c.delta, -2.0);
    c.optPrice = sentinel_to_nan(c.optPrice, -1.0);
    c.pvDividend = sentinel_to_nan(c.pvDividend, -1.0);
    c.gamma = sentinel_to_nan(c.gamma, -2.0);
    c.vega = sentinel_to_nan(c.vega, -2.0);
    c.theta = sentinel_to_nan(c.theta, -2.0);
    c.undPrice = sentinel_to_nan(c.undPrice, -1.0);
    return c;
}

}  // namespace

bool apply_tick_price(Ticker& ticker, int tickType, double price, double size) {
    bool changed = false;
    // The price is stored as it came, NaN included, so a tick without a price clears the field.
    if (double* field = price_field(ticker, tickType)) changed |= assign(*field, price);
    const int size_tick = size_tick_of_price_tick(tickType);
    // A NaN size means none was sent and keeps the old size; 0 is a real size and is written. A
    // bid tick of 10.5 with size 3 sets bid and bidSize, and the same tick again returns false.
    if (size_tick >= 0 && !std::isnan(size)) changed |= apply_tick_size(ticker, size_tick, size);
    return changed;
}

bool apply_tick_size(Ticker& ticker, int tickType, double size) {
    double* field = size_field(ticker, tickType);
    return field != nullptr && assign(*field, size);
}

bool apply_tick_generic(Ticker& ticker, int tickType, double value) {
    // The halt state is the one generic tick kept, live and delayed in the same field.
    if (tickType == tick_type::HALTED || tickType == tick_type::DELAYED_HALTED)
        return assign(ticker.halted, value);
    return false;
}

bool apply_tick_string(Ticker& ticker, int tickType, std::string_view value) {
    switch (tickType) {
        case tick_type::RT_VOLUME:
            return apply_rt_volume(ticker, value);
        case tick_type::LAST_TIMESTAMP:
        case tick_type::DELAYED_LAST_TIMESTAMP: {
            std::optional<double> seconds;
            // The order of the tests matters: an empty text parses successfully but leaves
            // `seconds` empty, and dereferencing it then would be undefined. The old timestamp
            // stays in that case.
            return parse_part(value, seconds) && seconds && assign(ticker.lastTimestamp, *seconds);
        }
        default:
            return false;
    }
}

bool apply_option_computation(Ticker& ticker, int tickType, OptionComputation computation) {
    // The result is true for each known type, even when the new computation equals the stored one,
    // so here it means "received" and not "changed".
    auto* field = greeks_field(ticker, tickType);
    if (field == nullptr) return false;
    *field = without_sentinels(computation);
    return true;
}

}  // namespace tickwell::tws
