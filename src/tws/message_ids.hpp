/*
 * Holds the protocol's numbers: the server versions the client can work with, the versions at
 * which a message changes its layout, and the message ids. An id has a meaning only together with
 * its direction, which is why the two sets live in separate namespaces: 62 requests the account
 * summary when sent and ends the positions when received.
 */
#pragma once

namespace tickwell::tws::msg {

// Server versions this client speaks: advertised range and the least it accepts.
inline constexpr int MIN_CLIENT_VERSION = 100;
inline constexpr int MAX_CLIENT_VERSION = 178;
// Higher than the advertised minimum: a server version of 150 lies inside the range 100 to 178 and
// is still below this floor.
inline constexpr int MIN_SERVER_VERSION = 163;

// Version gates inside the accepted range.
inline constexpr int CONTRACT_DATA_WITHOUT_VERSION = 164;
inline constexpr int ERROR_WITH_REJECT_JSON = 166;
// requests::contract_details() appends one more empty field from this version on; at 175 it leaves
// the field out.
inline constexpr int CONTRACT_DETAILS_ISSUER_ID = 176;

// Client to server.
namespace out {
// These ids go out as decimal text in the first field of a payload, so changing a value changes
// which request the workstation sees.
inline constexpr int REQ_MKT_DATA = 1;
inline constexpr int CANCEL_MKT_DATA = 2;
inline constexpr int REQ_CONTRACT_DATA = 9;
inline constexpr int REQ_MKT_DEPTH = 10;
inline constexpr int CANCEL_MKT_DEPTH = 11;
inline constexpr int REQ_POSITIONS = 61;
inline constexpr int REQ_ACCOUNT_SUMMARY = 62;
inline constexpr int CANCEL_ACCOUNT_SUMMARY = 63;
inline constexpr int START_API = 71;
inline constexpr int REQ_ACCOUNT_UPDATES_MULTI = 76;
inline constexpr int CANCEL_ACCOUNT_UPDATES_MULTI = 77;
inline constexpr int REQ_PNL = 92;
inline constexpr int CANCEL_PNL = 93;
}  // namespace out

// Server to client.
namespace in {
inline constexpr int TICK_PRICE = 1;
inline constexpr int TICK_SIZE = 2;
inline constexpr int ERR_MSG = 4;
inline constexpr int NEXT_VALID_ID = 9;
inline constexpr int CONTRACT_DATA = 10;
inline constexpr int MARKET_DEPTH = 12;
inline constexpr int MARKET_DEPTH_L2 = 13;
inline constexpr int MANAGED_ACCTS = 15;
inline constexpr int TICK_OPTION_COMPUTATION = 21;
inline constexpr int TICK_GENERIC = 45;
inline constexpr int TICK_STRING = 46;
inline constexpr int CONTRACT_DATA_END = 52;
inline constexpr int MARKET_DATA_TYPE = 58;
inline constexpr int POSITION_DATA = 61;
inline constexpr int POSITION_END = 62;
inline constexpr int ACCOUNT_SUMMARY = 63;
inline constexpr int ACCOUNT_SUMMARY_END = 64;
inline constexpr int ACCOUNT_UPDATE_MULTI = 73;
inline constexpr int ACCOUNT_UPDATE_MULTI_END = 74;
inline constexpr int TICK_REQ_PARAMS = 81;
inline constexpr int REROUTE_MKT_DATA = 91;
inline constexpr int REROUTE_MKT_DEPTH = 92;
inline constexpr int PNL = 94;
}  // namespace in

}  // namespace tickwell::tws::msg
