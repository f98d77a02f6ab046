#include "tws/tick_decoding.hpp"

#include "common/text.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace tickwell::tws {

namespace {

// Writes `value` into `field`; true when that is a change (NaN to NaN is none).
bool assign(double& field, double value) {
    if (field == value || (std::isnan(field) && std::isnan(value))) return false;
    field = value;
    return true;
}

double* price_field(Ticker& t, int tickType) {
    switch (tickType) {
        case 1: case 66: return &t.bid;
        case 2: case 67: return &t.ask;
        case 4: case 68: return &t.last;
        case 6: case 72: return &t.high;
        case 7: case 73: return &t.low;
        case 9: case 75: return &t.close;
        case 14: case 76: return &t.open;
        case 37: return &t.markPrice;
        default: return nullptr;
    }
}

double* size_field(Ticker& t, int tickType) {
    switch (tickType) {
        case 0: case 69: return &t.bidSize;
        case 3: case 70: return &t.askSize;
        case 5: case 71: return &t.lastSize;
        case 8: case 74: return &t.volume;
        default: return nullptr;
    }
}

// The size tick that travels inside a price tick.
int size_tick_of_price_tick(int tickType) {
    switch (tickType) {
        case 1: return 0;
        case 2: return 3;
        case 4: return 5;
        case 66: return 69;
        case 67: return 70;
        case 68: return 71;
        default: return -1;
    }
}

std::optional<OptionComputation>* greeks_field(Ticker& t, int tickType) {
    switch (tickType) {
        case 10: case 80: return &t.bidGreeks;
        case 11: case 81: return &t.askGreeks;
        case 12: case 82: return &t.lastGreeks;
        case 13: case 83: return &t.modelGreeks;
        default: return nullptr;
    }
}

// A number of the RT Volume string; an empty part is absent, text that is no number is a
// malformed string.
bool parse_part(std::string_view text, std::optional<double>& out) {
    if (text.empty()) {
        out.reset();
        return true;
    }
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
        return false;
    }
    out = value;
    return true;
}

// "price;size;time;totalVolume;vwap;singleTrade"
bool apply_rt_volume(Ticker& t, std::string_view value) {
    const auto parts = text::split_keep_empty(value, ';');
    if (parts.size() != 6) return false;
    std::optional<double> price, size, time, volume, vwap;
    if (!parse_part(parts[0], price) || !parse_part(parts[1], size) ||
        !parse_part(parts[2], time) || !parse_part(parts[3], volume) ||
        !parse_part(parts[4], vwap)) {
        return false;
    }
    bool changed = false;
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

double sentinel_to_nan(double value, double sentinel) {
    return value == sentinel ? NaN : value;
}

}  // namespace

bool apply_tick_price(Ticker& ticker, int tickType, double price, double size) {
    bool changed = false;
    if (double* field = price_field(ticker, tickType)) changed |= assign(*field, price);
    const int size_tick = size_tick_of_price_tick(tickType);
    if (size_tick >= 0 && !std::isnan(size)) changed |= apply_tick_size(ticker, size_tick, size);
    return changed;
}

bool apply_tick_size(Ticker& ticker, int tickType, double size) {
    double* field = size_field(ticker, tickType);
    return field != nullptr && assign(*field, size);
}

bool apply_tick_generic(Ticker& ticker, int tickType, double value) {
    if (tickType == 49 || tickType == 90) return assign(ticker.halted, value);
    return false;
}

bool apply_tick_string(Ticker& ticker, int tickType, std::string_view value) {
    switch (tickType) {
        case 48: return apply_rt_volume(ticker, value);
        case 45: case 88: {
            std::optional<double> seconds;
            return parse_part(value, seconds) && seconds &&
                   assign(ticker.lastTimestamp, *seconds);
        }
        default: return false;
    }
}

OptionComputation without_sentinels(OptionComputation c) {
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

bool apply_option_computation(Ticker& ticker, int tickType, OptionComputation computation) {
    auto* field = greeks_field(ticker, tickType);
    if (field == nullptr) return false;
    *field = without_sentinels(computation);
    return true;
}

}  // namespace tickwell::tws
