#pragma once

#include <string_view>

// The texts of the protocol's contract fields that this client names.
namespace tickwell::tws {

// Security types (Contract::secType).
namespace sec_type {
inline constexpr std::string_view STOCK = "STK";
inline constexpr std::string_view OPTION = "OPT";
inline constexpr std::string_view FUTURE_OPTION = "FOP";
inline constexpr std::string_view FUTURE = "FUT";
inline constexpr std::string_view FOREX = "CASH";
inline constexpr std::string_view CRYPTO = "CRYPTO";
inline constexpr std::string_view INDEX = "IND";
inline constexpr std::string_view CFD = "CFD";
inline constexpr std::string_view COMBO = "BAG";
}  // namespace sec_type

// Exchanges (Contract::exchange).
namespace exchange {
// The broker's routing to the best venue.
inline constexpr std::string_view SMART = "SMART";
// The broker's currency venue.
inline constexpr std::string_view IDEALPRO = "IDEALPRO";
}  // namespace exchange

}  // namespace tickwell::tws
