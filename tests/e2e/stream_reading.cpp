/*
 * Reads frames from a WebSocket test client until a wanted one comes or the stream goes quiet, and
 * folds market messages into a per-symbol view. Both readers parse a text before the caller's
 * function sees it, so text that is not JSON ends the read with an exception. Parsed messages can
 * be passed on to the view, which picks its newest value by size among three price fields.
 */
#include "e2e/stream_reading.hpp"

#include <algorithm>
#include <array>

namespace tickwell::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Held at zero, since a deadline already past would give a negative wait.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

constexpr std::array<const char*, 3> STREAMED_FIELDS = {"bid", "ask", "last"};

}  // namespace

std::optional<Frame> read_until(WsTestClient& client,
                                const std::function<bool(const Frame&)>& accept,
                                std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto text = client.receive(left_until(deadline));
        if (!text) return std::nullopt;
        Frame frame{*text, Json::parse(*text)};
        if (accept(frame)) return frame;
    }
}

// The limit is checked between receives only: with `quiet` 200 ms and `limit` 1000 ms, a receive
// begun at 990 ms can still wait its full 200 ms.
bool read_until_quiet(WsTestClient& client, const std::function<void(const Frame&)>& seen,
                      std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        auto text = client.receive(quiet);
        if (!text) return true;
        seen(Frame{*text, Json::parse(*text)});
    }
    return false;
}

bool MarketView::take(const Json& message) {
    // The empty check must come before begin(), which has no key to read on an empty object. Only
    // the first key decides.
    if (!message.is_object() || message.empty() || message.begin().key().starts_with('_'))
        return false;
    for (const auto& [symbol, fields] : message.items()) {
        Json& held = symbols_[symbol];
        // A new map entry starts as null and becomes an object here, even when the message brings
        // no fields for it.
        if (!held.is_object()) held = Json::object();
        for (const auto& [name, value] : fields.items()) held[name] = value;
    }
    return true;
}

const Json& MarketView::fields(const std::string& symbol) const {
    // Static, so that the returned reference outlives the call.
    static const Json none = Json::object();
    const auto it = symbols_.find(symbol);
    return it == symbols_.end() ? none : it->second;
}

std::optional<std::string> MarketView::newest_field(const std::string& symbol) const {
    const Json& held = fields(symbol);
    std::optional<std::string> best;
    double best_value = 0;
    for (const char* name : STREAMED_FIELDS) {
        const auto it = held.find(name);
        if (it == held.end() || !it->is_number()) continue;
        // A tie keeps the earlier field: bid 10, ask 10, last 9 gives bid. `!best` lets the first
        // number in even when it is zero or negative.
        if (!best || it->get<double>() > best_value) {
            best = name;
            best_value = it->get<double>();
        }
    }
    return best;
}

std::optional<double> MarketView::newest(const std::string& symbol) const {
    const auto name = newest_field(symbol);
    if (!name) return std::nullopt;
    return fields(symbol).at(*name).get<double>();
}

}  // namespace tickwell::testing
