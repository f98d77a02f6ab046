/*
 * Builds the payload of each request as a flat run of text fields. The workstation tells fields
 * apart by position alone, so a missing, extra or swapped add() shifts the meaning of what
 * follows. Each function fills a local MessageBuilder, starting with the message id, and returns a
 * copy of its payload; the length prefix is still to be added. A refused text throws out of the
 * function, so no partial payload gets out.
 */
#include "tws/requests.hpp"

#include "tws/contract_codes.hpp"
#include "tws/message_builder.hpp"
#include "tws/message_ids.hpp"

namespace tickwell::tws::requests {

namespace {

// The contract's fields from conId to tradingClass, as every request here sends them.
void add_contract(MessageBuilder& m, const Contract& c) {
    // Twelve fields in wire order; the callers put their own fields before and after this block.
    m.add(c.conId)
        .add(c.symbol)
        .add(c.secType)
        .add(c.lastTradeDateOrContractMonth)
        .add(c.strike)
        .add(c.right)
        .add(c.multiplier)
        .add(c.exchange)
        .add(c.primaryExchange)
        .add(c.currency)
        .add(c.localSymbol)
        .add(c.tradingClass);
}

}  // namespace

std::string start_api(int clientId) {
    MessageBuilder m;
    // The empty literal goes to the const char* overload and gives an empty field; without that
    // overload it would convert to bool and be sent as "1". For client 7 the fields are 71, 2, 7
    // and an empty one.
    m.add(msg::out::START_API).add(2).add(clientId).add("");
    return m.payload();
}

std::string contract_details(int serverVersion, int reqId, const Contract& contract) {
    MessageBuilder m;
    m.add(msg::out::REQ_CONTRACT_DATA).add(8).add(reqId);
    add_contract(m, contract);
    m.add(false).add("").add("");  // includeExpired, secIdType, secId
    // The payload has 18 fields below this version and 19 from it on.
    if (serverVersion >= msg::CONTRACT_DETAILS_ISSUER_ID) m.add("");
    return m.payload();
}

std::string market_data(int reqId, const Contract& contract, const std::string& genericTickList,
                        bool snapshot, bool regulatorySnapshot) {
    MessageBuilder m;
    m.add(msg::out::REQ_MKT_DATA).add(11).add(reqId);
    add_contract(m, contract);
    // The leg count belongs to the layout of a combo alone; sent for another security type, it
    // would be read as the next field.
    if (contract.secType == sec_type::COMBO) m.add(0);  // no combo legs
    m.add(false)                                        // no delta-neutral contract
        .add(genericTickList)
        .add(snapshot)
        .add(regulatorySnapshot)
        .add("");
    return m.payload();
}

std::string cancel_market_data(int reqId) {
    MessageBuilder m;
    // The reqId is the one the stream was requested with; nothing else names the stream.
    m.add(msg::out::CANCEL_MKT_DATA).add(2).add(reqId);
    return m.payload();
}

std::string market_depth(int reqId, const Contract& contract, int numRows, bool isSmartDepth) {
    MessageBuilder m;
    m.add(msg::out::REQ_MKT_DEPTH).add(5).add(reqId);
    add_contract(m, contract);
    m.add(numRows).add(isSmartDepth).add("");
    return m.payload();
}

std::string cancel_market_depth(int reqId, bool isSmartDepth) {
    MessageBuilder m;
    // Unlike the other cancels here, this one needs a second value from its request, so the caller
    // has to keep isSmartDepth along with the reqId.
    m.add(msg::out::CANCEL_MKT_DEPTH).add(1).add(reqId).add(isSmartDepth);
    return m.payload();
}

std::string account_summary(int reqId, const std::string& group, const std::string& tags) {
    MessageBuilder m;
    m.add(msg::out::REQ_ACCOUNT_SUMMARY).add(1).add(reqId).add(group).add(tags);
    return m.payload();
}

std::string cancel_account_summary(int reqId) {
    MessageBuilder m;
    m.add(msg::out::CANCEL_ACCOUNT_SUMMARY).add(1).add(reqId);
    return m.payload();
}

std::string account_updates_multi(int reqId, const std::string& account,
                                  const std::string& modelCode) {
    MessageBuilder m;
    m.add(msg::out::REQ_ACCOUNT_UPDATES_MULTI).add(1).add(reqId).add(account).add(modelCode);
    m.add(false);  // every value, not only the ledger
    return m.payload();
}

std::string cancel_account_updates_multi(int reqId) {
    MessageBuilder m;
    m.add(msg::out::CANCEL_ACCOUNT_UPDATES_MULTI).add(1).add(reqId);
    return m.payload();
}

std::string positions() {
    MessageBuilder m;
    // Carries no reqId, so this request cannot be told from another of its kind by a number.
    m.add(msg::out::REQ_POSITIONS).add(1);
    return m.payload();
}

std::string pnl(int reqId, const std::string& account, const std::string& modelCode) {
    MessageBuilder m;
    // The reqId follows the message id directly, here and in the cancel, with no fixed number
    // between them as in the other requests that carry one.
    m.add(msg::out::REQ_PNL).add(reqId).add(account).add(modelCode);
    return m.payload();
}

std::string cancel_pnl(int reqId) {
    MessageBuilder m;
    m.add(msg::out::CANCEL_PNL).add(reqId);
    return m.payload();
}

}  // namespace tickwell::tws::requests
