/*
 * Produces the market-data bytes for one set of subscriptions and paces them by the time the
 * caller passes in. Each due_updates call turns the time since the last call into credit, spends
 * the whole updates in it on the subscriptions in turn and keeps the fraction. Sequence numbers
 * and stamps belong to instruments, not to subscriptions, so they go on through cancel and clear,
 * and final_values can tell the last update generated for each instrument.
 */
#include "market_stream.hpp"

#include "tws/contract_codes.hpp"
#include "tws/message_ids.hpp"
#include "tws/tick_types.hpp"
#include "wire.hpp"

#include <algorithm>

namespace tickwell::sim {

namespace {

namespace in = tws::msg::in;
namespace tick = tws::tick_type;

constexpr int TICK_VERSION = 6;
// Price and size tick types of the bid, the ask and the last, by update kind.
constexpr int PRICE_TICKS[3] = {tick::BID, tick::ASK, tick::LAST};
// Must keep the order of PRICE_TICKS: one index picks both, so a bid price goes out with a bid
// size.
constexpr int SIZE_TICKS[3] = {tick::BID_SIZE, tick::ASK_SIZE, tick::LAST_SIZE};

// How far the stream may fall behind before updates are dropped, in time and in count (a
// batch stays below about a megabyte).
constexpr double MAX_BACKLOG_SECONDS = 0.25;
constexpr double MAX_BACKLOG_UPDATES = 20000;

}  // namespace

MarketStream::MarketStream(const Universe& universe, double rate)
    : _universe(universe),
      _rate(rate),
      _seq(universe.instruments().size(), 0),
      _stamps(universe.instruments().size(), 0) {}

std::string MarketStream::subscribe(int reqId, std::size_t instrument) {
    _subscriptions.push_back({reqId, instrument, 0});
    const SimInstrument& info = _universe.instruments().at(instrument);
    const double base = info.base_price;
    std::string out;
    append_frame(out, in::TICK_REQ_PARAMS, reqId, 0.01, "9c0001", 3);
    append_frame(out, in::MARKET_DATA_TYPE, 1, reqId, 1);
    // A base price of 100 opens with close and open 100, high 102 and low 98.
    for (const auto& [type, price] :
         {std::pair{tick::CLOSE, base}, std::pair{tick::OPEN, base},
          std::pair{tick::HIGH, base * 1.02}, std::pair{tick::LOW, base * 0.98}}) {
        append_frame(out, in::TICK_PRICE, TICK_VERSION, reqId, type, price, 0, 0);
    }
    if (info.contract.secType == tws::sec_type::OPTION) {
        // attribute, implied volatility, delta, option price, dividend, gamma, vega, theta,
        // underlying price
        append_frame(out, in::TICK_OPTION_COMPUTATION, reqId, tick::MODEL_OPTION_COMPUTATION, 1,
                     0.25, 0.55, base, 0.0, 0.03, 0.12, -0.05, 100.0);
    }
    return out;
}

std::optional<std::size_t> MarketStream::cancel(int reqId) {
    const auto found = std::find_if(_subscriptions.begin(), _subscriptions.end(),
                                    [&](const Subscription& s) { return s.reqId == reqId; });
    if (found == _subscriptions.end()) return std::nullopt;
    // Read before the erase, which invalidates the iterator.
    const std::size_t instrument = found->instrument;
    _subscriptions.erase(found);
    return instrument;
}

void MarketStream::clear() {
    _subscriptions.clear();
    skip_time();
    _cursor = 0;
}

// Forgets the time of the last call, so the next one counts no time as passed. Without this the
// whole gap would be turned into credit and come out as a burst or as lag.
void MarketStream::skip_time() {
    _last_time.reset();
    _credit = 0;
}

std::string MarketStream::due_updates(std::chrono::steady_clock::time_point now,
                                      std::int64_t stamp_micros) {
    const auto last = _last_time.value_or(now);
    // Moved on even without subscriptions, so that the first one does not get credit for the idle
    // time before it.
    _last_time = now;
    if (_subscriptions.empty()) {
        _credit = 0;
        return {};
    }
    const double per_second = _rate * static_cast<double>(_subscriptions.size());
    _credit += std::chrono::duration<double>(now - last).count() * per_second;
    // At 1,000 per second, 100 subscriptions make 25,000 in a quarter second, which is cut to
    // 20,000. The lower bound of 1 lets a slow stream save up a whole update: one per second would
    // otherwise be capped at 0.25 and never send.
    const double cap = std::clamp(per_second * MAX_BACKLOG_SECONDS, 1.0, MAX_BACKLOG_UPDATES);
    if (_credit > cap) {
        // What exceeds the cap is dropped for good and only counted.
        _lagged += static_cast<std::uint64_t>(_credit - cap);
        _credit = cap;
    }
    const auto due = static_cast<std::size_t>(_credit);
    // A credit of 2.7 sends 2 updates and carries 0.7 over, so the rate holds over many short
    // calls.
    _credit -= static_cast<double>(due);

    std::string out;
    out.reserve(due * 64);
    for (std::size_t i = 0; i < due; ++i) {
        // The cursor lives on between calls, so a small batch continues where the last one
        // stopped. The test also catches a list that cancel has shortened.
        if (_cursor >= _subscriptions.size()) _cursor = 0;
        _append_update(out, _subscriptions[_cursor++], stamp_micros);
    }
    return out;
}

void MarketStream::_append_update(std::string& out, Subscription& subscription,
                                  std::int64_t stamp_micros) {
    const int kind = subscription.next_kind;
    subscription.next_kind = (kind + 1) % 3;
    // Counts from 1 and is shared by all subscriptions to the instrument, so 0 can mean that no
    // update was made yet.
    const std::uint64_t seq = ++_seq[subscription.instrument];
    _stamps[subscription.instrument] = stamp_micros;
    // The price field carries the sequence number and the size field the stamp, so a receiver can
    // tell from the values which update it holds and how old it is.
    append_frame(out, in::TICK_PRICE, TICK_VERSION, subscription.reqId, PRICE_TICKS[kind], seq,
                 stamp_micros, 0);
    append_frame(out, in::TICK_SIZE, TICK_VERSION, subscription.reqId, SIZE_TICKS[kind],
                 stamp_micros);
    ++_updates;
}

std::vector<FinalValue> MarketStream::final_values() const {
    std::vector<FinalValue> values;
    for (std::size_t i = 0; i < _seq.size(); ++i) {
        if (_seq[i] > 0) values.push_back({i, _seq[i], _stamps[i]});
    }
    return values;
}

}  // namespace tickwell::sim
