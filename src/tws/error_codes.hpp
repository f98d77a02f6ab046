#pragma once

// The codes of the broker's error messages: errors that end a request, and notices that
// only inform.
namespace tickwell::tws::error_code {

inline constexpr int NO_SECURITY_DEFINITION = 200;
inline constexpr int DEPTH_HALTED = 316;
inline constexpr int DEPTH_RESET = 317;
inline constexpr int VALIDATION_FAILED = 321;
inline constexpr int CLIENT_ID_IN_USE = 326;
inline constexpr int MARKET_DATA_NOT_SUBSCRIBED = 354;
inline constexpr int CANNOT_CONNECT = 502;

// Connectivity between the workstation and the broker's servers: lost, restored with the
// data lost, restored with the data kept.
inline constexpr int CONNECTIVITY_LOST = 1100;
inline constexpr int CONNECTIVITY_RESTORED_DATA_LOST = 1101;
inline constexpr int CONNECTIVITY_RESTORED_DATA_KEPT = 1102;

// Warnings and farm status notices span this range.
inline constexpr int FIRST_WARNING = 2100;
inline constexpr int LAST_WARNING = 2199;
inline constexpr int ACCOUNT_DATA_UNSUBSCRIBED = 2100;
inline constexpr int MARKET_DATA_FARM_OK = 2104;
inline constexpr int HISTORICAL_DATA_FARM_OK = 2106;
inline constexpr int SECURITY_DEFINITION_FARM_OK = 2158;

inline constexpr int PART_OF_MARKET_DATA_NOT_SUBSCRIBED = 10090;
inline constexpr int PART_OF_MARKET_DATA_NEEDS_API_SUBSCRIPTION = 10091;
inline constexpr int DISPLAYING_DELAYED_DATA = 10167;

}  // namespace tickwell::tws::error_code
