/*
 * Feeds market-data ticks and depth rows into a Ticker and checks both the stored values and the
 * bool each apply function returns. True means the ticker changed; false means the input was a
 * repeat, unknown or malformed. Each test builds its own Ticker and applies ticks in sequence, so
 * later expectations depend on the state left by earlier calls. NaN stands for an unset value
 * throughout.
 */
#include "tws/tick_decoding.hpp"
#include "tws/depth_book.hpp"
#include "tws/tick_types.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tickwell::tws {
namespace {

// A price tick writes two fields, the price and the size beside it, and a delayed type lands in
// the same field as its live one: DELAYED_LAST fills last and lastSize. An ask of -1 with size 0
// is stored as it came and is not turned into NaN.
TEST(TickDecoding, PricesCarryTheirSizeAndKeepMinusOne) {
    Ticker t;
    EXPECT_TRUE(apply_tick_price(t, tick_type::BID, 101.5, 3));
    EXPECT_TRUE(apply_tick_price(t, tick_type::ASK, -1, 0));
    EXPECT_TRUE(apply_tick_price(t, tick_type::DELAYED_LAST, 99.0, 7));
    EXPECT_TRUE(apply_tick_price(t, tick_type::CLOSE, 100.0, NaN));
    EXPECT_EQ(t.bid, 101.5);
    EXPECT_EQ(t.bidSize, 3);
    EXPECT_EQ(t.ask, -1);
    EXPECT_EQ(t.askSize, 0);
    EXPECT_EQ(t.last, 99.0);
    EXPECT_EQ(t.lastSize, 7);
    EXPECT_EQ(t.close, 100.0);
    EXPECT_FALSE(apply_tick_price(t, tick_type::BID, 101.5, 3));    // nothing new
    EXPECT_FALSE(apply_tick_price(t, tick_type::BID, 101.5, NaN));  // an unset size leaves the size
    EXPECT_EQ(t.bidSize, 3);
    // An unset price, unlike an unset size, does overwrite: bid goes from 101.5 to NaN, and that
    // counts as a change. The check needs isnan because NaN compares unequal even to itself.
    EXPECT_TRUE(apply_tick_price(t, tick_type::BID, NaN, NaN));
    EXPECT_TRUE(std::isnan(t.bid));
}

TEST(TickDecoding, SizesGenericAndUnknownTicks) {
    Ticker t;
    EXPECT_TRUE(apply_tick_size(t, tick_type::VOLUME, 0.5));
    EXPECT_TRUE(apply_tick_size(t, tick_type::DELAYED_ASK_SIZE, 12));
    // Zero is a real value for halted, so storing it over the unset state counts as a change.
    EXPECT_TRUE(apply_tick_generic(t, tick_type::HALTED, 0));
    EXPECT_TRUE(apply_tick_price(t, tick_type::MARK_PRICE, 10.25, 0));
    EXPECT_EQ(t.volume, 0.5);
    EXPECT_EQ(t.askSize, 12);
    EXPECT_EQ(t.halted, 0);
    EXPECT_EQ(t.markPrice, 10.25);
    // Tick numbers that a function does not handle give false, so a caller can pass on whatever
    // arrives without filtering first.
    EXPECT_FALSE(apply_tick_size(t, 27, 5));
    EXPECT_FALSE(apply_tick_price(t, 50, 1, 1));
    EXPECT_FALSE(apply_tick_generic(t, 46, 3));
}

TEST(TickDecoding, RtVolumeString) {
    Ticker t;
    // The six parts are split on semicolons and go, in order, to last, lastSize, rtTime, rtVolume
    // and vwap; the closing flag is not checked here. The time fits a double exactly, being far
    // below 2^53, so plain equality works.
    EXPECT_TRUE(apply_tick_string(t, tick_type::RT_VOLUME,
                                  "701.28;1;1348075471534;67854;701.46918464;true"));
    EXPECT_EQ(t.last, 701.28);
    EXPECT_EQ(t.lastSize, 1);
    EXPECT_EQ(t.rtTime, 1348075471534.0);
    EXPECT_EQ(t.rtVolume, 67854);
    EXPECT_DOUBLE_EQ(t.vwap, 701.46918464);

    // A volume-only update and an odd-lot trade of size 0 leave last and its size.
    EXPECT_TRUE(apply_tick_string(t, tick_type::RT_VOLUME, ";;1348075471600;67900;701.5;false"));
    EXPECT_TRUE(
        apply_tick_string(t, tick_type::RT_VOLUME, "702.00;0;1348075471700;67901;701.5;false"));
    // The second update carried 702.00 with size 0, yet last stays 701.28 while rtVolume moves
    // from 67900 to 67901. Price and size are taken together or not at all.
    EXPECT_EQ(t.last, 701.28);
    EXPECT_EQ(t.lastSize, 1);
    EXPECT_EQ(t.rtVolume, 67901);

    // Malformed strings change nothing.
    for (const char* bad : {"", "1;2;3", "abc;1;2;3;4;true", "1;2;3;4;5;6;7", "1;2;3;4;5e;true",
                            "nan;1;2;3;4;true"}) {
        // Covers too few parts, too many, a word for a number, an exponent without digits, and a
        // spelled-out nan, which many number parsers accept.
        EXPECT_FALSE(apply_tick_string(t, tick_type::RT_VOLUME, bad)) << bad;
    }
    // Parsing has to finish before anything is stored: with "1;2;3;4;5e;true" the volume 4 is
    // readable before the bad fifth part, and storing as it went would leave 4 here.
    EXPECT_EQ(t.rtVolume, 67901);
}

TEST(TickDecoding, OptionComputationSentinelsBecomeNaN) {
    Ticker t;
    // The unset marker differs by field: -1 for volatility, prices and dividend, which cannot be
    // negative, but -2 for delta and the other greeks, where -1 can be real.
    OptionComputation wire{0, -1, -2, -1, -1, -2, -2, -2, -1};
    EXPECT_TRUE(apply_option_computation(t, tick_type::MODEL_OPTION_COMPUTATION, wire));
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(t.modelGreeks);
    const auto& g = *t.modelGreeks;
    for (double v :
         {g.impliedVol, g.delta, g.optPrice, g.pvDividend, g.gamma, g.vega, g.theta, g.undPrice}) {
        EXPECT_TRUE(std::isnan(v));
    }
    // Real values pass unchanged, a delta of -1 among them; each kind has its own slot.
    OptionComputation real{1, 0.25, -1, 1.2, 0, 0.05, 0.1, -0.02, 150};
    EXPECT_TRUE(apply_option_computation(t, tick_type::LAST_OPTION_COMPUTATION, real));
    EXPECT_TRUE(apply_option_computation(t, tick_type::DELAYED_BID_OPTION_COMPUTATION, real));
    EXPECT_TRUE(apply_option_computation(t, tick_type::ASK_OPTION_COMPUTATION, real));
    EXPECT_EQ(t.lastGreeks, real);
    EXPECT_EQ(t.bidGreeks, real);
    EXPECT_EQ(t.askGreeks, real);
    EXPECT_FALSE(apply_option_computation(t, 53, real));
}

std::vector<double> prices(const std::vector<DomLevel>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r.price);
    return out;
}

TEST(DepthBook, InsertUpdateDeleteOnBothSides) {
    Ticker t;
    // The braces hold position, operation, side, price, size and market maker. Operation 0
    // inserts, 1 updates and 2 deletes; side 1 is the bid and 0 the ask. The last argument caps
    // the rows per side.
    EXPECT_TRUE(apply_depth(t, {0, 0, 1, 10.0, 1, ""}, 5));        // bid insert
    EXPECT_TRUE(apply_depth(t, {0, 0, 1, 10.5, 2, ""}, 5));        // better bid on top
    EXPECT_TRUE(apply_depth(t, {0, 0, 0, 11.0, 3, "ISLAND"}, 5));  // ask
    // Position 1 is the old 10.0 row, pushed down by the 10.5 insert, so the bids become 10.5 and
    // 9.5.
    EXPECT_TRUE(apply_depth(t, {1, 1, 1, 9.5, 4, ""}, 5));         // update row 1
    EXPECT_EQ(prices(t.domBids), (std::vector<double>{10.5, 9.5}));
    EXPECT_EQ(t.domAsks[0].marketMaker, "ISLAND");
    EXPECT_TRUE(apply_depth(t, {0, 2, 1, 0, 0, ""}, 5));  // delete best bid
    EXPECT_EQ(prices(t.domBids), (std::vector<double>{9.5}));
    EXPECT_TRUE(apply_depth(t, {9, 0, 1, 8.0, 1, ""}, 5));  // insert past the end appends
    EXPECT_EQ(prices(t.domBids), (std::vector<double>{9.5, 8.0}));
    EXPECT_TRUE(clear_depth(t));
    EXPECT_TRUE(t.domBids.empty());
    EXPECT_TRUE(t.domAsks.empty());
}

TEST(DepthBook, IgnoresNonsenseAndCapsRows) {
    Ticker t;
    EXPECT_FALSE(apply_depth(t, {0, 2, 1, 0, 0, ""}, 1));   // delete on an empty side
    // An update may reach at most one row past the end: position 3 on an empty side is refused,
    // while position 0 below appends. An insert is looser, as position 9 in the test above shows.
    EXPECT_FALSE(apply_depth(t, {3, 1, 0, 1, 1, ""}, 1));   // update far past the end
    EXPECT_FALSE(apply_depth(t, {-1, 0, 0, 1, 1, ""}, 1));  // negative position
    EXPECT_FALSE(apply_depth(t, {0, 7, 0, 1, 1, ""}, 1));   // unknown operation
    EXPECT_FALSE(apply_depth(t, {0, 0, 2, 1, 1, ""}, 1));   // unknown side
    EXPECT_TRUE(apply_depth(t, {0, 1, 0, 1.0, 1, ""}, 1));  // update just past the end appends
    // With a cap of 1, inserting 0.5 at position 0 moves 1.0 to row 1, which is beyond the cap and
    // is dropped.
    EXPECT_TRUE(apply_depth(t, {0, 0, 0, 0.5, 1, ""}, 1));  // insert pushes the old row out
    EXPECT_EQ(prices(t.domAsks), (std::vector<double>{0.5}));
}

}  // namespace
}  // namespace tickwell::tws
