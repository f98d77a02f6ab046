#pragma once

#include "tws/ticker.hpp"

#include <string>

namespace tickwell::tws {

// What a market-depth message does to its row.
namespace depth_operation {
inline constexpr int INSERT = 0;
inline constexpr int UPDATE = 1;
inline constexpr int DELETE = 2;
}  // namespace depth_operation

// The side of the book a market-depth message names.
namespace depth_side {
inline constexpr int ASK = 0;
inline constexpr int BID = 1;
}  // namespace depth_side

// One row operation of a market-depth message.
struct DepthUpdate {
    int position = 0;  // 0-based row on its side, 0 = best
    int operation = depth_operation::INSERT;
    int side = depth_side::ASK;
    double price = NaN;
    double size = NaN;
    std::string marketMaker;
};

// Applies one depth row to the ticker's book, keeping each side at most `max_rows` long.
// Rows that make no sense (negative position, unknown operation or side, a delete beyond the
// end) are ignored; an insert beyond the end appends, and so does an update just past it.
// Returns whether the book changed.
bool apply_depth(Ticker& ticker, const DepthUpdate& update, int max_rows);

// Empties both sides; returns whether anything was there.
bool clear_depth(Ticker& ticker);

}  // namespace tickwell::tws
