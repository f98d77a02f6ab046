/*
 * Checks the scanner against frames that the server's own message functions write, so a change in
 * the server's format shows up here, and against handwritten broken text. The helper `scan` copies
 * what the visitor receives into a vector, and the tests compare that vector and the returned
 * flag.
 */
#include "frame_scanner.hpp"

#include "server/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tickwell::load {
namespace {

struct Seen {
    std::string symbol;
    StampedQuote quote;
};

// Returns the visited members in frame order and reports the scanner's verdict through `readable`.
// The symbol is copied into a string because the view given to the visitor points into `text`.
std::vector<Seen> scan(const std::string& text, bool& readable) {
    std::vector<Seen> seen;
    readable = scan_market_frame(text, [&](std::string_view symbol, const StampedQuote& quote) {
        seen.push_back({std::string(symbol), quote});
    });
    return seen;
}

// A batch as the server writes it: stamps of microseconds since the epoch, their hundredfold
// sizes in exponent form, nulls, blank and marked texts, and a symbol with an escape.
TEST(FrameScanner, ReadsTheStampedFieldsOfEveryMemberOfABatch) {
    // The checks below index `seen` by position, so they rely on the members being written in
    // insertion order.
    OrderedMap<std::string, Json> batch;
    batch["T0001"] = Json::object({{"bid", 7.0},
                                   {"ask", ""},
                                   {"last", nullptr},
                                   {"close", 20.5},
                                   {"bidsize", 172345678901234500.0},
                                   {"bidlots", 1723456789012345.0},
                                   {"asklots", 0},
                                   {"lastlots", nullptr},
                                   {"iv", ""}});
    batch["T0002:call:100:20991218"] =
        Json::object({{"last", "C1.50"}, {"lastlots", 1723456789012399.0}});
    batch["\xc3\xa9"] = Json::object();

    bool readable = false;
    const auto seen = scan(server::protocol::market_batch_message(batch), readable);
    ASSERT_TRUE(readable);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].symbol, "T0001");
    EXPECT_EQ(seen[0].quote.seq[0], 7.0);
    EXPECT_TRUE(std::isnan(seen[0].quote.seq[1]));
    EXPECT_TRUE(std::isnan(seen[0].quote.seq[2]));
    EXPECT_EQ(seen[0].quote.stamp_micros[0], 1723456789012345.0);
    // A size of 0 is a number and reads as 0.0, unlike the null in "lastlots", which reads as NaN.
    EXPECT_EQ(seen[0].quote.stamp_micros[1], 0.0);
    EXPECT_TRUE(std::isnan(seen[0].quote.stamp_micros[2]));
    EXPECT_EQ(seen[1].symbol, "T0002:call:100:20991218");
    // "C1.50" is a string, so it gives NaN although it contains digits; the stamp beside it is
    // still read.
    EXPECT_TRUE(std::isnan(seen[1].quote.seq[2]));
    EXPECT_EQ(seen[1].quote.stamp_micros[2], 1723456789012399.0);
    EXPECT_EQ(seen[2].symbol, "\\u00e9");
}

TEST(FrameScanner, SkipsControlMessagesAndRefusesBrokenFrames) {
    const std::string control[] = {
        server::protocol::status_message(true),
        server::protocol::account_message(
            "DU1", Json::object({{"netliquidation", 1.5}, {"currency", "USD"}})),
        server::protocol::position_message(
            "DU1", "T0001", Json::object({{"position", 100}, {"costbasis", nullptr}})),
        server::protocol::market_error("T0001", "No security definition \"x\""),
        "{}",
    };
    // A control message has to be readable and yet yield no member; the empty object passes in the
    // same way.
    for (const std::string& frame : control) {
        bool readable = false;
        EXPECT_TRUE(scan(frame, readable).empty()) << frame;
        EXPECT_TRUE(readable) << frame;
    }
    // In order: no text, an array at the top, a missing closing brace, a member that is not an
    // object, a value that is no scalar, and text after the end.
    for (const std::string frame : {"", "[]", "{\"T0001\": {\"bid\": 1.0}", "{\"T0001\": [1]}",
                                    "{\"T0001\": {\"bid\": x}}", "{\"T0001\": {}} trailing"}) {
        bool readable = true;
        // Only the flag is checked, because members ahead of the fault may already have been
        // visited: the last frame delivers T0001 before its trailing text is refused.
        scan(frame, readable);
        EXPECT_FALSE(readable) << frame;
    }
}

}  // namespace
}  // namespace tickwell::load
