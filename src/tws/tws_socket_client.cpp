/*
 * Implements the client on top of TwsConnection: it opens and ends connections, and turns calls
 * into numbered requests whose bookkeeping lives in _session. A request is registered under its
 * id, sent through a lane, and either awaited through a Completion or followed by a live Ticker or
 * PnL object. Whatever ends an attempt or a connection swaps _session for an empty one and fails
 * the waiting completions, so no request outlives its connection. Requests need the Connected
 * state; the cancel methods find nothing to cancel in an empty session and only log a warning.
 */
#include "tws/tws_socket_client.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "tws/contract_codes.hpp"
#include "tws/logger.hpp"
#include "tws/message_builder.hpp"
#include "tws/message_ids.hpp"
#include "tws/requests.hpp"
#include "tws/tws_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tickwell::tws {

namespace asio = boost::asio;

// Adjacent literals join into one comma-separated string, so the comma that ends each line but the
// last is needed to keep two tags from running together.
const char* const DEFAULT_ACCOUNT_SUMMARY_TAGS =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
    "EquityWithLoanValue,PreviousDayEquityWithLoanValue,GrossPositionValue,ReqTEquity,"
    "ReqTMargin,SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,"
    "FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,"
    "LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,"
    "Leverage";

namespace {

// Builds the error without throwing it, in the form in which completions and _fail_connect take
// it.
std::exception_ptr runtime_error(std::string text) {
    return std::make_exception_ptr(RuntimeError(std::move(text)));
}

}  // namespace

TwsSocketClient::TwsSocketClient(Options options) : _options(options) {}

// Clients have to be owned by a shared_ptr, because _self() and the connection's handlers rely on
// weak_from_this().
std::shared_ptr<TwsSocketClient> TwsSocketClient::create(Options options) {
    return std::shared_ptr<TwsSocketClient>(new TwsSocketClient(options));
}

// The connection's coroutines hold their own reference to it, so dropping the pointer would not
// end it; it has to be closed. No disconnectedEvent is raised here.
TwsSocketClient::~TwsSocketClient() {
    if (_connection) _connection->close();
}

// Gives null instead of throwing when no shared_ptr owns the object any more. The cast is needed
// because the interface, not this class, is the base that holds the weak reference.
std::shared_ptr<TwsSocketClient> TwsSocketClient::_self() {
    return std::static_pointer_cast<TwsSocketClient>(weak_from_this().lock());
}

// The options are copied into the factory, so every client it makes starts with the same settings
// and shares no state with the earlier ones.
TwsClientFactory socket_client_factory(TwsSocketClientOptions options) {
    return [options]() -> std::shared_ptr<ITwsClient> { return TwsSocketClient::create(options); };
}

// ---------------------------------------------------------------------------------------------
// Connection life

asio::awaitable<void> TwsSocketClient::connectAsync(std::string host, int port, int clientId,
                                                    std::chrono::steady_clock::duration timeout,
                                                    bool /*readonly: this client never sends
                                                            an order message*/) {
    // Runs in two stages: the TCP connection is opened and the greeting written, then the
    // coroutine waits on `done` until the attempt succeeds or fails. The local reference keeps the
    // client alive across both waits, even if the owner lets go of it.
    auto keep_alive = _self();
    if (_state == State::Connected) throw RuntimeError("Already connected to TWS/IB Gateway");
    if (_state == State::Connecting) {
        throw RuntimeError("A connection attempt to TWS/IB Gateway is already under way");
    }
    // The loop of the awaiting coroutine becomes the client's loop: the socket, the time limits
    // and the completions are all built on it.
    _executor = co_await asio::this_coro::executor;
    _state = State::Connecting;
    _session = Session{};
    _client_id = clientId;
    auto connection =
        std::make_shared<TwsConnection>(_executor, _options.pacing, _options.silence_limit);
    _connection = connection;
    // The local copy identifies this attempt. While this coroutine is suspended, the attempt can
    // fail and another can begin, which replaces _connect_done; comparing the two keeps an old
    // attempt from failing the new one.
    auto done = std::make_shared<Completion<std::monostate>>(_executor);
    _connect_done = done;
    // Started before the connection is opened, so the name lookup, the TCP connect and the wait
    // for the broker's answer share one limit.
    _start_connect_limit(timeout);

    std::exception_ptr error;
    try {
        co_await connection->open(
            host, port, handshake_bytes(msg::MIN_CLIENT_VERSION, msg::MAX_CLIENT_VERSION));
    } catch (...) {
        error = std::current_exception();
    }
    // If the time limit or disconnect() ended the attempt, open() fails as a consequence. The
    // state is then no longer Connecting, so _fail_connect returns at once and the first error is
    // the one that stands.
    if (error && _connect_done == done) {
        _fail_connect(
            is_cancellation(error)
                ? error
                : runtime_error(fmt::format("Could not connect to TWS/IB Gateway at {}:{}: {}",
                                            host, port, exception_text(error))));
    }
    // An attempt that has already failed has a closed connection, so there is nothing to read and
    // the wait below throws at once.
    if (!done->done()) {
        // The client owns the connection and the connection owns these handlers, so a strong
        // reference to either one here would form a cycle. The raw pointer only goes along to tell
        // _on_frames which connection the frames came from.
        std::weak_ptr<ITwsClient> weak = weak_from_this();
        const TwsConnection* raw = connection.get();
        connection->start(
            [weak, raw](const std::vector<std::string_view>& payloads) {
                if (auto client = std::static_pointer_cast<TwsSocketClient>(weak.lock())) {
                    client->_on_frames(raw, payloads);
                }
            },
            [weak](const std::string& reason) {
                if (auto client = std::static_pointer_cast<TwsSocketClient>(weak.lock())) {
                    client->_on_closed(reason);
                }
            });
    }
    error = nullptr;
    try {
        co_await done->wait();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // A cancelled wait leaves the attempt running: end it.
        if (_connect_done == done) _fail_connect(error);
        std::rethrow_exception(error);
    }
    logger().info("Connected to TWS/IB Gateway at {}:{} (server version {})", host, port,
                  _session.server_version);
}

// The limit goes with the attempt: the next attempt replaces it, and success or failure
// cancels it.
void TwsSocketClient::_start_connect_limit(std::chrono::steady_clock::duration timeout) {
    _connect_limit.emplace(_executor);
    _connect_limit->arm_after(timeout, [this, timeout] {
        _fail_connect(runtime_error(
            fmt::format("Timed out after {} s waiting for TWS/IB Gateway to accept the connection",
                        seconds(timeout))));
    });
}

void TwsSocketClient::_fail_connect(std::exception_ptr error) {
    // Makes the call harmless once the attempt is settled: a late time-out cannot break an
    // established connection, and a second failure cannot replace the first.
    if (_state != State::Connecting) return;
    _state = State::Disconnected;
    if (_connect_limit) _connect_limit->cancel();
    if (_connection) _connection->close();
    _connection.reset();
    // The session is moved out before any completion is failed, so code that runs as a result
    // finds an empty session and cannot disturb the maps being walked. The attempt's own
    // completion gets its error last. No disconnectedEvent is raised, since the connection was
    // never ready.
    Session ended = std::exchange(_session, Session{});
    _fail_pending(error, ended);
    if (_connect_done) _connect_done->set_error(error);
}

void TwsSocketClient::disconnect() {
    if (_state == State::Connecting) {
        logger().info("Connection attempt to TWS/IB Gateway ended: disconnect requested");
        _fail_connect(runtime_error("The connection attempt was ended by a disconnect"));
    } else if (_state == State::Connected) {
        _end_connection("disconnect requested", true);
    }
}

void TwsSocketClient::_end_connection(const std::string& reason, bool requested) {
    // Only the first call for a connection gets past this check, so disconnectedEvent is raised
    // once for each connection.
    if (_state != State::Connected) return;
    // A handler of disconnectedEvent may drop the last outside reference; this one keeps the
    // object alive until the method returns.
    auto keep_alive = _self();
    _state = State::Disconnected;
    if (_connection) _connection->close();
    _connection.reset();
    Session ended = std::exchange(_session, Session{});
    _fail_pending(runtime_error(fmt::format("Connection to TWS/IB Gateway ended: {}", reason)),
                  ended);
    if (requested) {
        logger().info("Disconnected from TWS/IB Gateway: {}", reason);
    } else {
        logger().warning("Connection to TWS/IB Gateway lost: {}", reason);
    }
    // Raised last, when the state is Disconnected, the session is empty and the waiting requests
    // have failed, so a handler sees a finished disconnect.
    disconnectedEvent.emit();
}

void TwsSocketClient::_fail_pending(const std::exception_ptr& error, Session& ended) {
    // Works on the session that was taken out of the client, not on _session. P&L records and
    // tickers have no completion to fail: their holders keep the last values and learn of the end
    // from disconnectedEvent.
    for (auto& [id, pending] : ended.details) pending.done->set_error(error);
    for (auto& [id, pending] : ended.summaries) pending.done->set_error(error);
    for (auto& [id, pending] : ended.account_updates) pending.done->set_error(error);
    for (auto& [id, pending] : ended.positions) {
        // A positions entry may have no completion, unlike the other three kinds.
        if (pending.done) pending.done->set_error(error);
    }
}

void TwsSocketClient::_require_connected() const {
    if (_state != State::Connected) throw RuntimeError("Not connected to TWS/IB Gateway");
}

std::optional<std::string> TwsSocketClient::laneRefusal(Lane lane, std::size_t requests) const {
    // The bound is inclusive. If it were 10 with 8 requests queued, 2 more would pass (8 + 2 <=
    // 10) and 3 more would be refused. Own lanes are exempt, and without a connection there is no
    // queue to be full.
    const std::size_t bound = _options.max_queued_requests_per_lane;
    if (is_own_lane(lane) || !_connection ||
        _connection->queued_requests(lane) + requests <= bound) {
        return std::nullopt;
    }
    return fmt::format(
        "Too many requests waiting to be sent to TWS/IB Gateway for this client: at most {}",
        bound);
}

void TwsSocketClient::_require_room(Lane lane, std::size_t requests) const {
    // The throwing form of laneRefusal. Callers use it before they take an id or register
    // anything, so a refusal leaves the session unchanged.
    if (auto refusal = laneRefusal(lane, requests)) throw RuntimeError(std::move(*refusal));
}

SendTicket TwsSocketClient::_send(Lane lane, const std::string& payload, MessageKind kind) {
    // Needs a live _connection, which it does not check: callers either call _require_connected
    // first or have found an active request in the session.
    return _connection->send(lane, payload, kind);
}

void TwsSocketClient::_cancel(const SendTicket& request, Lane lane, const std::string& cancel) {
    // A request still in the queue is simply taken back, and the broker never hears of it. The
    // cancel message is sent only when the request has already left.
    if (!_connection->withdraw(request)) _send(lane, cancel, MessageKind::cancel);
}

// ---------------------------------------------------------------------------------------------
// Contracts

namespace {

// The reply's fields, except that a request for SMART keeps SMART as its exchange.
void fill_qualified(Contract& target, const Contract& match) {
    // Read before the assignment below overwrites it. A target asked for on SMART whose match
    // names another exchange ends up with all the match's fields, but with SMART as its exchange.
    const bool smart = target.exchange == exchange::SMART;
    target = match;
    if (smart) target.exchange = exchange::SMART;
}

}  // namespace

asio::awaitable<std::vector<ContractPtr>> TwsSocketClient::qualifyContractsAsync(
    std::vector<ContractPtr> contracts, Lane lane) {
    // Sends all the requests first and only then waits, so the broker can work on them together.
    // The results follow the order of `contracts`, whatever the order of the answers. A contract
    // object listed twice gets two requests.
    auto keep_alive = _self();
    _require_connected();
    for (const auto& contract : contracts) {
        if (!contract) throw InvalidArgumentError("Cannot qualify a null contract");
    }
    // Checked once for the whole batch, so it is never sent in part for lack of room. Contracts
    // that turn out to be unsendable are counted too.
    _require_room(lane, contracts.size());
    // A contract with a text that cannot be sent is one the broker cannot know: it gets a
    // null result and no request.
    std::vector<CompletionPtr<std::vector<Contract>>> waits;
    std::vector<int> ids;
    for (const auto& contract : contracts) {
        std::string payload;
        try {
            // The payload is built with the next id before that id is taken, so a refused contract
            // uses none up. Nothing may take an id between this line and _new_req_id(), or the
            // payload and the registration would disagree.
            payload = requests::contract_details(_session.server_version, _next_req_id, *contract);
        } catch (const InvalidArgumentError& refused) {
            logger().info("Unknown contract: {} ({})", text::clip_for_log(describe(*contract)),
                          text::clip_for_log(refused.what()));
            // The null keeps `waits` aligned with `contracts` by index. `ids` has no such gap and
            // can be shorter.
            waits.push_back(nullptr);
            continue;
        }
        const int id = _new_req_id();
        auto done = std::make_shared<Completion<std::vector<Contract>>>(_executor);
        // Registered before it is sent, so an answer always finds its entry.
        _session.details.emplace(
            id, PendingDetails{{fmt::format("contract details request for {}", contract->symbol),
                                Deadline(_executor),
                                {}},
                               {},
                               done});
        _session.req_contracts[id] = contract;
        waits.push_back(done);
        ids.push_back(id);
        _send_awaited(id, lane, payload);
    }
    std::vector<ContractPtr> result;
    std::exception_ptr error;
    try {
        for (std::size_t i = 0; i < contracts.size(); ++i) {
            if (!waits[i]) {
                result.push_back(nullptr);
                continue;
            }
            const auto matches = co_await waits[i]->wait();
            // Exactly one match fills the caller's object in place and returns that same pointer.
            // With none, or with two or more, the object is left as it was and the result is null.
            if (matches.size() == 1) {
                fill_qualified(*contracts[i], matches.front());
                result.push_back(contracts[i]);
            } else {
                logger().info("{} contract: {}", matches.empty() ? "Unknown" : "Ambiguous",
                              text::clip_for_log(describe(*contracts[i])));
                result.push_back(nullptr);
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Nobody waits for the answers that have not come.
        for (const int id : ids) _end_waiting(id, nullptr);
        std::rethrow_exception(error);
    }
    co_return result;
}

// ---------------------------------------------------------------------------------------------
// Market data and depth

TwsSocketClient::TickerEntry& TwsSocketClient::_ticker_entry(const ContractPtr& contract) {
    // The key is the address of the contract object, so two equal contracts in separate objects
    // get separate tickers. The ticker holds the contract, which keeps the address from being
    // reused while the entry exists.
    TickerEntry& entry = _session.tickers[contract.get()];
    if (!entry.ticker) {
        entry.ticker = std::make_shared<Ticker>();
        entry.ticker->contract = contract;
    }
    return entry;
}

void TwsSocketClient::_track_request(int reqId, const TickerPtr& ticker) {
    // The two maps are filled and cleared together; _forget_request is the counterpart.
    _session.req_tickers[reqId] = ticker;
    _session.req_contracts[reqId] = ticker->contract;
}

void TwsSocketClient::_forget_request(int reqId) {
    _session.req_tickers.erase(reqId);
    _session.req_contracts.erase(reqId);
}

TwsSocketClient::TickerEntry* TwsSocketClient::_active_entry(const ContractPtr& contract,
                                                             StreamRequest TickerEntry::*stream,
                                                             std::string_view operation) {
    // `stream` selects which of the entry's two requests is meant, mktData or depth. A reqId of 0
    // stands for no request, so an entry that only has depth counts as absent for cancelMktData. A
    // null contract is treated as not found.
    auto found = contract ? _session.tickers.find(contract.get()) : _session.tickers.end();
    if (found == _session.tickers.end() || (found->second.*stream).reqId == 0) {
        logger().warning(
            "{}: no such request for {}", operation,
            contract ? text::clip_for_log(describe(*contract)) : std::string("a null contract"));
        return nullptr;
    }
    return &found->second;
}

void TwsSocketClient::_end_stream(const ContractPtr& contract, StreamRequest TickerEntry::*stream) {
    // Requires an existing entry, which the callers ensure through _active_entry; the lookup is
    // not checked again. The entry goes only when neither stream is left, so cancelling depth
    // keeps the ticker of running market data. After that, a new request for the contract makes a
    // new Ticker.
    auto found = _session.tickers.find(contract.get());
    TickerEntry& entry = found->second;
    _forget_request((entry.*stream).reqId);
    entry.*stream = {};
    if (entry.mktData.reqId == 0 && entry.depth.reqId == 0) _session.tickers.erase(found);
}

TickerPtr TwsSocketClient::reqMktData(ContractPtr contract, std::string genericTickList,
                                      bool snapshot, bool regulatorySnapshot, Lane lane) {
    _require_connected();
    if (!contract) throw InvalidArgumentError("Cannot request market data for a null contract");
    // A repeated request returns the running ticker and sends nothing: its tick list, snapshot
    // flags and lane are ignored, and a full lane does not refuse it.
    auto found = _session.tickers.find(contract.get());
    if (found != _session.tickers.end() && found->second.mktData.reqId != 0) {
        return found->second.ticker;
    }
    _require_room(lane, 1);
    // The id is only read here and taken after the payload is built. If building throws, no id is
    // lost and no entry is left behind.
    const int id = _next_req_id;
    const std::string payload =
        requests::market_data(id, *contract, genericTickList, snapshot, regulatorySnapshot);
    ++_next_req_id;
    TickerEntry& entry = _ticker_entry(contract);
    entry.mktData = {id, _send(lane, payload, MessageKind::request)};
    _track_request(id, entry.ticker);
    return entry.ticker;
}

TickerPtr TwsSocketClient::reqMktDepth(ContractPtr contract, int numRows, bool isSmartDepth,
                                       Lane lane) {
    _require_connected();
    if (!contract) throw InvalidArgumentError("Cannot request market depth for a null contract");
    // As with market data, a second request keeps the first one's settings, so a different numRows
    // takes effect only after a cancel.
    auto found = _session.tickers.find(contract.get());
    if (found != _session.tickers.end() && found->second.depth.reqId != 0) {
        return found->second.ticker;
    }
    _require_room(lane, 1);
    const int id = _next_req_id;
    const std::string payload = requests::market_depth(id, *contract, numRows, isSmartDepth);
    ++_next_req_id;
    TickerEntry& entry = _ticker_entry(contract);
    entry.depth = {id, _send(lane, payload, MessageKind::request)};
    entry.depthRows = numRows;
    // Kept because the cancel message has to carry the same flag as the request.
    entry.smartDepth = isSmartDepth;
    _track_request(id, entry.ticker);
    return entry.ticker;
}

void TwsSocketClient::cancelMktData(const ContractPtr& contract, Lane lane) {
    // Needs no connection check: without a connection the session has no tickers, so the method
    // returns before it touches _connection.
    const TickerEntry* entry = _active_entry(contract, &TickerEntry::mktData, "cancelMktData");
    if (entry == nullptr) return;
    // Has to come before _end_stream, which clears the id and ticket used here and may erase the
    // entry that `entry` points to.
    _cancel(entry->mktData.ticket, lane, requests::cancel_market_data(entry->mktData.reqId));
    _end_stream(contract, &TickerEntry::mktData);
}

void TwsSocketClient::cancelMktDepth(const ContractPtr& contract, Lane lane) {
    const TickerEntry* entry = _active_entry(contract, &TickerEntry::depth, "cancelMktDepth");
    if (entry == nullptr) return;
    _cancel(entry->depth.ticket, lane,
            requests::cancel_market_depth(entry->depth.reqId, entry->smartDepth));
    _end_stream(contract, &TickerEntry::depth);
}

TickerPtr TwsSocketClient::tickerForReqId(int reqId) const {
    auto found = _session.req_tickers.find(reqId);
    return found == _session.req_tickers.end() ? nullptr : found->second;
}

// ---------------------------------------------------------------------------------------------
// P&L

std::shared_ptr<PnL> TwsSocketClient::reqPnL(std::string account, std::string modelCode,
                                             Lane lane) {
    _require_connected();
    // Copied before the arguments are moved into the record below. There is one record for each
    // pair of account and model code, and asking again returns the same object.
    auto key = std::make_pair(account, modelCode);
    if (auto found = _session.pnl.find(key); found != _session.pnl.end()) {
        return found->second.pnl;
    }
    _require_room(lane, 1);
    const int id = _next_req_id;
    const std::string payload = requests::pnl(id, account, modelCode);
    ++_next_req_id;
    auto pnl = std::make_shared<PnL>();
    pnl->account = std::move(account);
    pnl->modelCode = std::move(modelCode);
    _session.pnl[key] = PnlEntry{{id, _send(lane, payload, MessageKind::request)}, pnl};
    // A second index to the same record, by request id; cancelPnL has to clear both.
    _session.pnl_by_req[id] = pnl;
    return pnl;
}

void TwsSocketClient::cancelPnL(const std::string& account, const std::string& modelCode,
                                Lane lane) {
    auto found = _session.pnl.find(std::make_pair(account, modelCode));
    if (found == _session.pnl.end()) {
        logger().warning("cancelPnL: no P&L request for account {} model {}",
                         text::clip_for_log(account), text::clip_for_log(modelCode));
        return;
    }
    // Copied out because the id is still needed while the entries are erased. Holders of the PnL
    // object keep it, but it is no longer in either map.
    const int id = found->second.request.reqId;
    _cancel(found->second.request.ticket, lane, requests::cancel_pnl(id));
    _session.pnl_by_req.erase(id);
    _session.pnl.erase(found);
}

}  // namespace tickwell::tws
