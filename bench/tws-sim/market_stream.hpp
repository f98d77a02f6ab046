#pragma once

#include "universe.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tickwell::sim {

// The last update sent for one instrument.
struct FinalValue {
    std::size_t instrument = 0;
    std::uint64_t seq = 0;
    std::int64_t stamp_micros = 0;
};

// The market-data streams of one connection. Each subscribed instrument gets `rate` updates
// per second, spread evenly: the instruments take turns. Update n of an instrument is a
// tickPrice of the bid, the ask or the last in turn, whose price is n (its sequence number,
// counted per instrument from 1 over the whole run) and whose size is the send time in
// microseconds since the Unix epoch, followed by the tickSize of that size, as the
// workstation sends it: two messages per update. Not thread-safe.
class MarketStream {
public:
    MarketStream(const Universe& universe, double rate);

    // Starts a stream; returns the messages that open it (request parameters, market-data
    // type, close, open, high, low and, for an option, its model computation).
    std::string subscribe(int reqId, std::size_t instrument);
    // Ends the stream of a request id; the instrument it served, if it was one.
    std::optional<std::size_t> cancel(int reqId);
    // Ends every stream: the connection is gone.
    void clear();
    // Forgets the time since the last call: no updates fall due for it (a pause).
    void skip_time();
    std::size_t subscriptions() const noexcept { return _subscriptions.size(); }

    // The updates due at `now` since the last call, stamped `stamp_micros`. A backlog of more
    // than a quarter second (or 20,000) of updates is dropped and counted in lagged_updates().
    std::string due_updates(std::chrono::steady_clock::time_point now, std::int64_t stamp_micros);

    std::uint64_t updates_sent() const noexcept { return _updates; }
    std::uint64_t lagged_updates() const noexcept { return _lagged; }
    // Every instrument that was sent at least one update.
    std::vector<FinalValue> final_values() const;

private:
    struct Subscription {
        int reqId = 0;
        std::size_t instrument = 0;
        int next_kind = 0;  // 0 bid, 1 ask, 2 last
    };

    void _append_update(std::string& out, Subscription& subscription, std::int64_t stamp_micros);

    const Universe& _universe;
    double _rate;
    std::vector<Subscription> _subscriptions;
    std::vector<std::uint64_t> _seq;
    std::vector<std::int64_t> _stamps;
    std::optional<std::chrono::steady_clock::time_point> _last_time;
    double _credit = 0;
    std::size_t _cursor = 0;
    std::uint64_t _updates = 0;
    std::uint64_t _lagged = 0;
};

}  // namespace tickwell::sim
