/*
 * Maintains the bid and ask rows of a ticker from single-row updates. apply_depth() picks the
 * side, performs the operation and then trims the side, while clear_depth() drops both sides at
 * once. Row numbers are plain vector indexes, so an insert or delete shifts the rows behind it and
 * updates must be applied in the order they arrive.
 */
#include "tws/depth_book.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tickwell::tws {

bool apply_depth(Ticker& ticker, const DepthUpdate& update, int max_rows) {
    // Must precede the cast to size_t, which would turn -1 into a huge index.
    if (update.position < 0 || (update.side != depth_side::ASK && update.side != depth_side::BID)) {
        return false;
    }
    std::vector<DomLevel>& rows = update.side == depth_side::BID ? ticker.domBids : ticker.domAsks;
    const auto position = static_cast<std::size_t>(update.position);
    const DomLevel level{update.price, update.size, update.marketMaker};
    switch (update.operation) {
        case depth_operation::INSERT:
            // Clamped to the end: with 3 rows, position 7 inserts at index 3.
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(std::min(position, rows.size())),
                        level);
            break;
        case depth_operation::UPDATE:
            if (position < rows.size()) {
                rows[position] = level;
            } else if (position == rows.size()) {
                rows.push_back(level);
            } else {
                return false;
            }
            break;
        case depth_operation::DELETE:
            if (position >= rows.size()) return false;
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(position));
            break;
        default:
            return false;
    }
    // With a limit of 5, an insert at row 0 of a full side pushes the old last row out. Zero or a
    // negative limit means no trimming.
    if (max_rows > 0 && rows.size() > static_cast<std::size_t>(max_rows)) {
        rows.resize(static_cast<std::size_t>(max_rows));
    }
    return true;
}

bool clear_depth(Ticker& ticker) {
    const bool had_rows = !ticker.domBids.empty() || !ticker.domAsks.empty();
    ticker.domBids.clear();
    ticker.domAsks.clear();
    return had_rows;
}

}  // namespace tickwell::tws
