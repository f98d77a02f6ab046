#pragma once

#include "support/ws_test_client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

// Reading what the local server sends on /stream, as a spreadsheet client sees it.
namespace tickwell::testing {

using Json = nlohmann::ordered_json;

struct Frame {
    std::string text;
    Json json;  // the text parsed; every frame must be strict JSON
};

// Reads frames until `accept` takes one and returns it; nothing when `timeout` passes first.
// Every frame read on the way is handed to `accept` too.
std::optional<Frame> read_until(WsTestClient& client,
                                const std::function<bool(const Frame&)>& accept,
                                std::chrono::milliseconds timeout);

// Reads frames, handing each to `seen`, until none has come for `quiet`; false when frames
// still came after `limit`.
bool read_until_quiet(WsTestClient& client, const std::function<void(const Frame&)>& seen,
                      std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

// What a client holds of the market: every symbol's fields, merged from the market
// messages read, a later value replacing an earlier one.
class MarketView {
public:
    // Merges a market message (one whose keys are symbols); false for a control message.
    bool take(const Json& message);
    // The symbol's fields so far (an empty object when none came).
    const Json& fields(const std::string& symbol) const;
    // The newest update of the simulated stream: the highest of bid, ask and last, when
    // one of them holds a number.
    std::optional<double> newest(const std::string& symbol) const;
    // The field (bid, ask or last) that holds the newest update.
    std::optional<std::string> newest_field(const std::string& symbol) const;

private:
    std::map<std::string, Json> symbols_;
};

}  // namespace tickwell::testing
