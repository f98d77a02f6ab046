/*
 * Gives names to the integer codes that the apply functions take as tickType, so that code can
 * tell ticks apart without bare numbers. The values belong to the broker's protocol: an entry may
 * be renamed here, but its number has to stay what the broker sends.
 */
#pragma once

// The tick types of the broker's market data messages: which value a tickPrice, tickSize,
// tickGeneric, tickString or tickOptionComputation message carries. Delayed data comes with
// types of its own.
namespace tickwell::tws::tick_type {

inline constexpr int BID_SIZE = 0;
inline constexpr int BID = 1;
inline constexpr int ASK = 2;
inline constexpr int ASK_SIZE = 3;
inline constexpr int LAST = 4;
inline constexpr int LAST_SIZE = 5;
inline constexpr int HIGH = 6;
inline constexpr int LOW = 7;
inline constexpr int VOLUME = 8;
inline constexpr int CLOSE = 9;
inline constexpr int BID_OPTION_COMPUTATION = 10;
inline constexpr int ASK_OPTION_COMPUTATION = 11;
inline constexpr int LAST_OPTION_COMPUTATION = 12;
inline constexpr int MODEL_OPTION_COMPUTATION = 13;
inline constexpr int OPEN = 14;
inline constexpr int MARK_PRICE = 37;
inline constexpr int LAST_TIMESTAMP = 45;
inline constexpr int RT_VOLUME = 48;
inline constexpr int HALTED = 49;

// No single offset leads from a live type to its delayed one, so pairs have to be matched by name:
// BID 1 and DELAYED_BID 66 lie 65 apart, BID_SIZE 0 and DELAYED_BID_SIZE 69 lie 69 apart, OPEN 14
// and DELAYED_OPEN 76 lie 62 apart.
inline constexpr int DELAYED_BID = 66;
inline constexpr int DELAYED_ASK = 67;
inline constexpr int DELAYED_LAST = 68;
inline constexpr int DELAYED_BID_SIZE = 69;
inline constexpr int DELAYED_ASK_SIZE = 70;
inline constexpr int DELAYED_LAST_SIZE = 71;
inline constexpr int DELAYED_HIGH = 72;
inline constexpr int DELAYED_LOW = 73;
inline constexpr int DELAYED_VOLUME = 74;
inline constexpr int DELAYED_CLOSE = 75;
inline constexpr int DELAYED_OPEN = 76;
inline constexpr int DELAYED_BID_OPTION_COMPUTATION = 80;
inline constexpr int DELAYED_ASK_OPTION_COMPUTATION = 81;
inline constexpr int DELAYED_LAST_OPTION_COMPUTATION = 82;
inline constexpr int DELAYED_MODEL_OPTION_COMPUTATION = 83;
inline constexpr int DELAYED_LAST_TIMESTAMP = 88;
inline constexpr int DELAYED_HALTED = 90;

}  // namespace tickwell::tws::tick_type
