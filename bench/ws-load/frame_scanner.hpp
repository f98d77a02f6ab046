#pragma once

#include <array>
#include <functional>
#include <limits>
#include <string_view>

namespace tickwell::load {

// The stamped fields of one symbol's member in a server frame: the sequence numbers (prices)
// and send times in microseconds (sizes in lots) of bid, ask and last, in that order. A field
// that is absent, null or not a number reads as NaN.
struct StampedQuote {
    static constexpr std::size_t kSides = 3;
    std::array<double, kSides> seq{nan(), nan(), nan()};
    std::array<double, kSides> stamp_micros{nan(), nan(), nan()};

    static constexpr double nan() { return std::numeric_limits<double>::quiet_NaN(); }
};

using QuoteVisitor = std::function<void(std::string_view symbol, const StampedQuote& quote)>;

// Reads one server frame without building a document: every member of the top-level object
// whose key does not begin with '_' (a market snapshot or batch: symbol -> flat field map) is
// passed to `visit`; control messages are skipped. Returns false, having visited what came
// before, when the text is not a JSON object of that form.
bool scan_market_frame(std::string_view text, const QuoteVisitor& visit);

}  // namespace tickwell::load
