#pragma once

#include "tws/account_records.hpp"
#include "tws/contract.hpp"
#include "tws/event.hpp"
#include "tws/lane.hpp"
#include "tws/limits.hpp"
#include "tws/ticker.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tickwell::tws {

using ContractPtr = std::shared_ptr<Contract>;
using TickerPtr = std::shared_ptr<Ticker>;

// The tags the account summary asks for unless told otherwise.
extern const char* const DEFAULT_ACCOUNT_SUMMARY_TAGS;

// What the provider uses of a client of the broker's API. One object serves one connection at
// a time; it does its I/O and raises its events on the loop on which connectAsync was awaited,
// and every method is called on that loop. Hold it by shared_ptr: a handler may drop the owner's
// reference while the client dispatches an event.
class ITwsClient : public std::enable_shared_from_this<ITwsClient> {
public:
    virtual ~ITwsClient() = default;

    // Opens the connection; completes once it is ready for requests. Fails with the broker's
    // text on a refusal and with a time-out error after `timeout`. A failed attempt raises no
    // disconnectedEvent and leaves the object able to try again.
    virtual boost::asio::awaitable<void> connectAsync(
        std::string host, int port, int clientId,
        std::chrono::steady_clock::duration timeout = limits::CONNECT_TIMEOUT,
        bool readonly = true) = 0;
    // Closes an open connection and raises disconnectedEvent before returning; does nothing
    // when no connection is open.
    virtual void disconnect() = 0;
    virtual bool isConnected() const = 0;

    // One result per contract: the same contract object, filled in place, when the broker
    // knows exactly one match; null when it knows none or several, or when the contract holds
    // a text that cannot be sent. Only transport failures raise.
    virtual boost::asio::awaitable<std::vector<ContractPtr>> qualifyContractsAsync(
        std::vector<ContractPtr> contracts, Lane lane = OWN_LANE) = 0;

    // Live tickers, updated in place. Market data and depth of one contract object share one
    // ticker.
    virtual TickerPtr reqMktData(ContractPtr contract, std::string genericTickList = "",
                                 bool snapshot = false, bool regulatorySnapshot = false,
                                 Lane lane = OWN_LANE) = 0;
    virtual void cancelMktData(const ContractPtr& contract, Lane lane = OWN_LANE) = 0;
    virtual TickerPtr reqMktDepth(ContractPtr contract, int numRows = 5, bool isSmartDepth = false,
                                  Lane lane = OWN_LANE) = 0;
    virtual void cancelMktDepth(const ContractPtr& contract, Lane lane = OWN_LANE) = 0;
    // The ticker of an active market-data or depth request id (the reqId2Ticker map), or null.
    virtual TickerPtr tickerForReqId(int reqId) const = 0;

    // Requests the account summary; completes with the first full set of rows, which arrive as
    // accountSummaryEvent too (and later changes keep arriving there).
    virtual boost::asio::awaitable<std::vector<AccountValue>> accountSummaryAsync(
        std::string group = "All", std::string tags = DEFAULT_ACCOUNT_SUMMARY_TAGS,
        Lane lane = OWN_LANE) = 0;
    // Requests one account's values; completes with the first full set of rows, which arrive
    // as accountValueEvent too (and later changes keep arriving there).
    virtual boost::asio::awaitable<std::vector<AccountValue>> reqAccountUpdatesMultiAsync(
        std::string account, std::string modelCode = "", Lane lane = OWN_LANE) = 0;
    // The account ids of the connection.
    virtual std::vector<std::string> managedAccounts() const = 0;

    // A live P&L record, updated in place; every update raises pnlEvent with it.
    virtual std::shared_ptr<PnL> reqPnL(std::string account, std::string modelCode = "",
                                        Lane lane = OWN_LANE) = 0;
    virtual void cancelPnL(const std::string& account, const std::string& modelCode = "",
                           Lane lane = OWN_LANE) = 0;

    // Requests every position of every account; completes with them once the broker has sent
    // them all. Each one, and every later change, arrives as positionEvent too.
    virtual boost::asio::awaitable<std::vector<Position>> reqPositionsAsync(
        Lane lane = OWN_LANE) = 0;

    // The refusal that `requests` more requests of `lane` would meet now because the lane's
    // queue of requests waiting to be sent has no room for them; none when it has room, and
    // always none for the own lanes and while no connection is open.
    virtual std::optional<std::string> laneRefusal(Lane lane, std::size_t requests = 1) const = 0;

    Event<const std::vector<TickerPtr>&> pendingTickersEvent;
    Event<int, int, const std::string&, const ContractPtr&> errorEvent;
    Event<const AccountValue&> accountSummaryEvent;
    Event<const AccountValue&> accountValueEvent;
    Event<const PnL&> pnlEvent;
    Event<const Position&> positionEvent;
    Event<> disconnectedEvent;
};

// Makes a fresh, unconnected client; the provider takes a new one after each connection loss.
using TwsClientFactory = std::function<std::shared_ptr<ITwsClient>()>;

}  // namespace tickwell::tws
