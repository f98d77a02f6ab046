#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tickwell::bench {

// A stream of broker messages as tws-sim sends it, recorded once: the opening messages of 100
// market-data requests (97 stocks, an option, a future and a crypto pair) under the given
// request ids, account summary, account updates and positions, then a fifth of a second of
// updates at 1,000 per second per instrument (bid, ask and last prices with their sizes).
struct RecordedStream {
    std::string bytes;
    std::size_t messages = 0;
};

RecordedStream record_stream(const std::vector<int>& reqIds);

// The request ids 1 to 100.
std::vector<int> first_request_ids();

}  // namespace tickwell::bench
