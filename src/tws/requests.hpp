#pragma once

#include "tws/contract.hpp"

#include <string>

namespace tickwell::tws::requests {

// The payloads (unframed) of the client's requests for the negotiated server version. Each
// throws InvalidArgumentError for a text with a control character; nothing is sent then.

std::string start_api(int clientId);
std::string contract_details(int serverVersion, int reqId, const Contract& contract);
std::string market_data(int reqId, const Contract& contract, const std::string& genericTickList,
                        bool snapshot, bool regulatorySnapshot);
std::string cancel_market_data(int reqId);
std::string market_depth(int reqId, const Contract& contract, int numRows, bool isSmartDepth);
std::string cancel_market_depth(int reqId, bool isSmartDepth);
std::string account_summary(int reqId, const std::string& group, const std::string& tags);
std::string cancel_account_summary(int reqId);
std::string account_updates_multi(int reqId, const std::string& account,
                                  const std::string& modelCode);
std::string cancel_account_updates_multi(int reqId);
std::string positions();
std::string pnl(int reqId, const std::string& account, const std::string& modelCode);
std::string cancel_pnl(int reqId);

}  // namespace tickwell::tws::requests
