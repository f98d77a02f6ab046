#pragma once

#include "tws/ticker.hpp"

#include <string>

namespace tickwell::tws {

// One row operation of a market-depth message.
struct DepthUpdate {
    int position = 0;   // 0-based row on its side, 0 = best
    int operation = 0;  // 0 insert, 1 update, 2 delete
    int side = 0;       // 0 ask, 1 bid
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
