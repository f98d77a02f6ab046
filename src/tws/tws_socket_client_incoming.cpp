// The messages TWS / IB Gateway sends, decoded and applied to the client's state.
#include "tws/tws_socket_client.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "tws/depth_book.hpp"
#include "tws/error_codes.hpp"
#include "tws/field_reader.hpp"
#include "tws/logger.hpp"
#include "tws/message_ids.hpp"
#include "tws/requests.hpp"
#include "tws/tick_decoding.hpp"
#include "tws/tws_connection.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace tickwell::tws {

namespace {

// Codes that inform and never end a request.
bool is_notice(int code) {
    using namespace error_code;
    // Both ranges include their end codes. _on_error asks this before it picks the log level,
    // records a connection refusal or fails a request, so a code missing here would end the
    // request it names.
    return (code >= FIRST_WARNING && code <= LAST_WARNING) ||
           (code >= CONNECTIVITY_LOST && code <= CONNECTIVITY_RESTORED_DATA_KEPT) ||
           code == DISPLAYING_DELAYED_DATA || code == PART_OF_MARKET_DATA_NOT_SUBSCRIBED ||
           code == PART_OF_MARKET_DATA_NEEDS_API_SUBSCRIPTION;
}

// "YYYYMMDD", or the date of "YYYYMMDD HH:MM:SS zone" / "YYYYMMDD-HH:MM:SS".
std::string last_trade_date(std::string_view text) {
    // The cut is at '-' when the text has one, else at the first space: "20250117-15:30:00" and
    // "20250117 15:30:00 UTC" both give "20250117". With neither, find returns npos and substr
    // keeps the whole text, so a bare date or an empty string passes through unchanged.
    const std::size_t cut = text.find(text.find('-') != std::string_view::npos ? '-' : ' ');
    return std::string(text.substr(0, cut));
}

// Anything but a call or a put (stocks come with "?" or "0") is no right.
std::string option_right(std::string text) {
    // The comparison is exact and the accepted text is returned as it came: "CALL" stays "CALL"
    // and is not shortened to "C".
    return text == "C" || text == "P" || text == "CALL" || text == "PUT" ? text : std::string();
}

}  // namespace

// Handles the payloads of one read in order. The raw connection pointer serves only as an identity
// to compare with the current connection and is never dereferenced here.
void TwsSocketClient::_on_frames(const TwsConnection* connection,
                                 const std::vector<std::string_view>& payloads) {
    // Handlers below complete waiters and emit events, whose code may drop the last outside
    // reference to this client; the local reference keeps it alive until the loop and the flush
    // are done.
    auto keep_alive = _self();
    for (std::string_view payload : payloads) {
        // A handler can end the connection or lead to a new one. The remaining payloads belong to
        // the old session, so they must not touch the new one, and the flush is skipped too.
        if (_connection.get() != connection) return;  // ended while handling this read
        const auto fields = split_fields(payload);
        // Zero means the version reply is still awaited. Once _handle_handshake_reply stores the
        // version, the next payload goes to _handle_message, even within the same read.
        if (_session.server_version == 0) {
            // Before the version reply anything else is skipped.
            if (fields.size() == 2) _handle_handshake_reply(fields);
            continue;
        }
        _handle_message(fields);
    }
    // Flushing once after the loop means a ticker touched by several ticks of one read is reported
    // once, with all of them applied.
    _flush_changed_tickers();
}

// While connecting, a close has to fail the waiting connectAsync; after that it ends an
// established session and counts as not requested.
void TwsSocketClient::_on_closed(const std::string& reason) {
    if (_state == State::Connecting) {
        // An error message received earlier in the attempt explains the close better than the
        // socket's own reason, so it takes precedence when there is one.
        const std::string why = _session.refusal.empty() ? reason : _session.refusal;
        _fail_connect(std::make_exception_ptr(RuntimeError(
            fmt::format("TWS/IB Gateway closed the connection before it was ready: {}", why))));
    } else {
        _end_connection(reason, false);
    }
}

void TwsSocketClient::_handle_handshake_reply(const std::vector<std::string_view>& fields) {
    int version = 0;
    std::string time;
    try {
        FieldReader r(fields);
        version = r.read_int();
        time = r.read_string();
    } catch (const DecodeError& e) {
        _fail_connect(std::make_exception_ptr(
            RuntimeError(fmt::format("TWS/IB Gateway sent a bad handshake reply: {}", e.what()))));
        return;
    }
    std::string refusal;
    // The negative case must be tested first, since a negative number is also below
    // MIN_SERVER_VERSION and would be reported as too old. In that case the second field holds the
    // redirect target instead of a time.
    if (version < 0) {
        refusal =
            fmt::format("TWS/IB Gateway redirects the connection to {}, which is not supported",
                        text::escape_controls(time));
    } else if (version < msg::MIN_SERVER_VERSION) {
        refusal = fmt::format(
            "TWS/IB Gateway too old: it speaks API version {}, Tickwell needs version {} or later",
            version, msg::MIN_SERVER_VERSION);
    } else if (version > msg::MAX_CLIENT_VERSION) {
        refusal = fmt::format(
            "TWS/IB Gateway answered with API version {}, above the highest offered ({})", version,
            msg::MAX_CLIENT_VERSION);
    }
    if (!refusal.empty()) {
        _fail_connect(std::make_exception_ptr(RuntimeError(refusal)));
        return;
    }
    // Storing a nonzero version switches _on_frames to normal messages. The state stays
    // Connecting: _maybe_ready still waits for the account list and the next valid id that follow
    // the start request.
    _session.server_version = version;
    _session.connection_time = std::move(time);
    _send(OWN_LANE, requests::start_api(_client_id), MessageKind::request);
}

void TwsSocketClient::_handle_message(const std::vector<std::string_view>& fields) {
    if (fields.empty()) return;
    FieldReader r(fields);
    // Declared outside the try block so that the warning can name the message; it is still 0 when
    // the id itself could not be read.
    int id = 0;
    try {
        id = r.read_int();
        switch (id) {
            case msg::in::TICK_PRICE:
                _on_tick_price(r);
                break;
            case msg::in::TICK_SIZE:
                _on_tick_size(r);
                break;
            case msg::in::ERR_MSG:
                _on_error(r);
                break;
            case msg::in::NEXT_VALID_ID:
                // The id carried by the message is not read; its arrival is what counts. Request
                // ids come from the client's own counter in _new_req_id.
                _session.have_next_id = true;
                _maybe_ready();
                break;
            case msg::in::CONTRACT_DATA:
                _on_contract_data(r);
                break;
            case msg::in::MARKET_DEPTH:
                _on_market_depth(r, false);
                break;
            case msg::in::MARKET_DEPTH_L2:
                _on_market_depth(r, true);
                break;
            case msg::in::MANAGED_ACCTS:
                _on_managed_accounts(r);
                break;
            case msg::in::TICK_OPTION_COMPUTATION:
                _on_tick_option_computation(r);
                break;
            case msg::in::TICK_GENERIC:
                _on_tick_generic(r);
                break;
            case msg::in::TICK_STRING:
                _on_tick_string(r);
                break;
            case msg::in::CONTRACT_DATA_END:
                _on_contract_data_end(r);
                break;
            case msg::in::MARKET_DATA_TYPE:
                _on_market_data_type(r);
                break;
            case msg::in::POSITION_DATA:
                _on_position(r);
                break;
            case msg::in::POSITION_END:
                _on_position_end();
                break;
            case msg::in::ACCOUNT_SUMMARY:
                _on_account_row(r, true);
                break;
            case msg::in::ACCOUNT_SUMMARY_END:
                _on_account_rows_end(r, true);
                break;
            case msg::in::ACCOUNT_UPDATE_MULTI:
                _on_account_row(r, false);
                break;
            case msg::in::ACCOUNT_UPDATE_MULTI_END:
                _on_account_rows_end(r, false);
                break;
            case msg::in::TICK_REQ_PARAMS:
                _on_tick_req_params(r);
                break;
            case msg::in::REROUTE_MKT_DATA:
                _on_reroute(r, false);
                break;
            case msg::in::REROUTE_MKT_DEPTH:
                _on_reroute(r, true);
                break;
            case msg::in::PNL:
                _on_pnl(r);
                break;
            default:
                break;  // messages this client does not use
        }
    } catch (const DecodeError& e) {
        // A decode error costs this one message and the connection goes on. The handlers read the
        // fields they need before they change any state, so a message that breaks off halfway
        // leaves nothing half applied. Keep that order in new handlers. Other exception types are
        // not caught here.
        logger().warning("Skipping malformed message {}: {}", id, text::clip_for_log(e.what()));
    }
}

void TwsSocketClient::_maybe_ready() {
    // The account list and the next valid id may come in either order: the first finds the other
    // flag unset and returns, the second completes the connection. The state test keeps a later
    // repeat of either message from completing it twice.
    if (_state != State::Connecting || !_session.have_accounts || !_session.have_next_id) return;
    // The state changes before the waiter is completed, so that code resumed by _connect_done
    // already finds isConnected() true. The time limit is cancelled first so that it cannot fail
    // an attempt that succeeded.
    _state = State::Connected;
    _connect_limit->cancel();
    _connect_done->set_value(std::monostate{});
}

void TwsSocketClient::_mark_changed(const TickerPtr& ticker) {
    // The set filters repeats while the vector keeps the order of first change: ticks for A, B, A
    // give A, B. The vector also owns the tickers, which keeps the raw pointers in the set valid
    // until the flush.
    if (_session.changed_set.insert(ticker.get()).second) _session.changed.push_back(ticker);
}

void TwsSocketClient::_flush_changed_tickers() {
    if (_session.changed.empty()) return;
    // The batch is taken out and both containers emptied before the event is emitted. A listener
    // that causes another change then adds to a fresh batch instead of altering the one being
    // delivered.
    const std::vector<TickerPtr> changed = std::move(_session.changed);
    _session.changed.clear();
    _session.changed_set.clear();
    pendingTickersEvent.emit(changed);
}

// ---------------------------------------------------------------------------------------------
// Ticks

template <class Apply>
void TwsSocketClient::_apply_tick(int reqId, Apply apply) {
    // A tick whose request id has no ticker is dropped, and apply runs only when there is one. A
    // tick that changes nothing does not put the ticker into the next pendingTickersEvent.
    if (auto ticker = tickerForReqId(reqId); ticker && apply(*ticker)) _mark_changed(ticker);
}

void TwsSocketClient::_on_tick_price(FieldReader& r) {
    r.skip();  // version
    const int reqId = r.read_int();
    const int tickType = r.read_int();
    const double price = r.read_double();
    const double size = r.read_decimal();
    _apply_tick(reqId,
                [&](Ticker& ticker) { return apply_tick_price(ticker, tickType, price, size); });
}

void TwsSocketClient::_on_tick_size(FieldReader& r) {
    r.skip();
    const int reqId = r.read_int();
    const int tickType = r.read_int();
    const double size = r.read_decimal();
    _apply_tick(reqId, [&](Ticker& ticker) { return apply_tick_size(ticker, tickType, size); });
}

void TwsSocketClient::_on_tick_generic(FieldReader& r) {
    r.skip();
    const int reqId = r.read_int();
    const int tickType = r.read_int();
    const double value = r.read_double();
    _apply_tick(reqId, [&](Ticker& ticker) { return apply_tick_generic(ticker, tickType, value); });
}

void TwsSocketClient::_on_tick_string(FieldReader& r) {
    r.skip();
    const int reqId = r.read_int();
    const int tickType = r.read_int();
    const std::string value = r.read_string();
    _apply_tick(reqId, [&](Ticker& ticker) { return apply_tick_string(ticker, tickType, value); });
}

void TwsSocketClient::_on_tick_option_computation(FieldReader& r) {
    // From server version 156 on there is no version field and the attribute comes first.
    const int reqId = r.read_int();
    const int tickType = r.read_int();
    // The fields have no names on the wire, so the reads below must stay in this order.
    OptionComputation c;
    c.tickAttrib = r.read_int();
    c.impliedVol = r.read_double();
    c.delta = r.read_double();
    c.optPrice = r.read_double();
    c.pvDividend = r.read_double();
    c.gamma = r.read_double();
    c.vega = r.read_double();
    c.theta = r.read_double();
    c.undPrice = r.read_double();
    _apply_tick(reqId,
                [&](Ticker& ticker) { return apply_option_computation(ticker, tickType, c); });
}

void TwsSocketClient::_on_market_depth(FieldReader& r, bool level2) {
    r.skip();
    const int reqId = r.read_int();
    DepthUpdate update;
    update.position = r.read_int();
    // Only the level 2 message has this field, between position and operation. Reading it for the
    // plain message would shift each later field by one.
    if (level2) update.marketMaker = r.read_string();
    update.operation = r.read_int();
    update.side = r.read_int();
    update.price = r.read_double();
    update.size = r.read_decimal();
    auto ticker = tickerForReqId(reqId);
    if (!ticker) return;
    auto entry = _session.tickers.find(ticker->contract.get());
    // One ticker can serve both a market-data and a depth stream, and _resubscribe_depth gives the
    // depth stream a new id. Only rows of the current depth request may change the book; a late
    // row of the replaced one is dropped here.
    if (entry == _session.tickers.end() || entry->second.depth.reqId != reqId) return;
    if (apply_depth(*ticker, update, entry->second.depthRows)) _mark_changed(ticker);
}

void TwsSocketClient::_on_tick_req_params(FieldReader& r) {
    const int reqId = r.read_int();
    const double minTick = r.read_double();
    std::string bboExchange = r.read_string();
    // These values are stored without marking the ticker changed, so this message alone does not
    // put it into pendingTickersEvent.
    if (auto ticker = tickerForReqId(reqId)) {
        ticker->minTick = minTick;
        ticker->bboExchange = std::move(bboExchange);
    }
}

void TwsSocketClient::_on_market_data_type(FieldReader& r) {
    r.skip();
    const int reqId = r.read_int();
    const int type = r.read_int();
    // The type may be sent again with the same value; only a different one counts as a change.
    if (auto ticker = tickerForReqId(reqId); ticker && ticker->marketDataType != type) {
        ticker->marketDataType = type;
        _mark_changed(ticker);
    }
}

void TwsSocketClient::_on_reroute(FieldReader& r, bool depth) {
    const int reqId = r.read_int();
    const int conId = r.read_int();
    const std::string exchange = r.read_string();
    // The reroute is only logged: the request keeps its id and contract, and no new request is
    // sent.
    logger().info("TWS reroutes the {} of request {} to contract {} on {}",
                  depth ? "market depth" : "market data", reqId, conId,
                  text::clip_for_log(exchange));
}

// ---------------------------------------------------------------------------------------------
// Errors

void TwsSocketClient::_on_error(FieldReader& r) {
    r.skip();
    const int reqId = r.read_int();
    const int code = r.read_int();
    const std::string text = r.read_string();
    // The text may repeat what the request named.
    if (is_notice(code)) {
        logger().debug("TWS notice {} for request {}: {}", code, reqId, text::clip_for_log(text));
    } else {
        logger().warning("TWS error {} for request {}: {}", code, reqId, text::clip_for_log(text));
    }
    // An id of -1 means the error belongs to no request. During connecting it is kept as the
    // reason _on_closed will give if the peer then hangs up; a later error replaces an earlier
    // one.
    if (_state == State::Connecting && reqId == -1 && !is_notice(code)) {
        _session.refusal = fmt::format("{} (code {})", text, code);
        // This error fails the attempt at once, without waiting for the close or the connect time
        // limit. The return also means that errorEvent is not raised for it.
        if (code == error_code::CLIENT_ID_IN_USE) {
            _fail_connect(std::make_exception_ptr(RuntimeError(_session.refusal)));
            return;
        }
    }
    ContractPtr contract;
    // The contract is looked up before _fail_request, which erases the entry of a failed details
    // request; done later, the event would carry a null contract. It stays null for ids that have
    // no contract.
    if (auto found = _session.req_contracts.find(reqId); found != _session.req_contracts.end()) {
        contract = found->second;
    }
    // Both codes make the rows held so far invalid, so the book is cleared, but the request does
    // not fail. After a reset the same request carries on; after a halt it is replaced by a new
    // one.
    if (code == error_code::DEPTH_RESET || code == error_code::DEPTH_HALTED) {
        auto ticker = tickerForReqId(reqId);
        if (ticker && clear_depth(*ticker)) _mark_changed(ticker);
        if (code == error_code::DEPTH_HALTED) _resubscribe_depth(reqId);
    } else if (!is_notice(code)) {
        _fail_request(reqId, code, text);
    }
    errorEvent.emit(reqId, code, text, contract);
}

void TwsSocketClient::_fail_request(int reqId, int code, const std::string& text) {
    // extract removes the entry before its waiter is completed, so a later end message or error
    // for the same id finds nothing to complete again. The time limit goes with the entry.
    if (auto node = _session.details.extract(reqId)) {
        // No match: qualification gives a null result, not an error.
        node.mapped().done->set_value({});
        _session.req_contracts.erase(reqId);
        return;
    }
    const auto error =
        std::make_exception_ptr(RuntimeError(fmt::format("{} (code {})", text, code)));
    // Rows collected before the error are discarded with the entry. Ids of streams match neither
    // map and pass through: their errors reach the caller through errorEvent.
    if (auto node = _session.summaries.extract(reqId)) node.mapped().done->set_error(error);
    if (auto node = _session.account_updates.extract(reqId)) node.mapped().done->set_error(error);
}

void TwsSocketClient::_resubscribe_depth(int reqId) {
    auto ticker = tickerForReqId(reqId);
    if (!ticker || _state != State::Connected) return;
    auto found = _session.tickers.find(ticker->contract.get());
    // Only the current depth request is renewed. A repeated halt for an id that was already
    // replaced must not open another stream.
    if (found == _session.tickers.end() || found->second.depth.reqId != reqId) return;
    // The same ticker goes on under a new request id, in the lane of the first.
    TickerEntry& entry = found->second;
    const int id = _new_req_id();
    // The lane is copied first because entry.depth, ticket included, is overwritten below.
    // Example: when request 7 halts and the next id is 12, 7 is cancelled, 12 is sent in the same
    // lane, and from then on _on_market_depth accepts rows of 12 and rejects those of 7.
    const Lane lane = entry.depth.ticket.lane;
    _cancel(entry.depth.ticket, lane, requests::cancel_market_depth(reqId, entry.smartDepth));
    entry.depth = {
        id, _send(lane,
                  requests::market_depth(id, *ticker->contract, entry.depthRows, entry.smartDepth),
                  MessageKind::request)};
    _forget_request(reqId);
    _track_request(id, ticker);
}

// ---------------------------------------------------------------------------------------------
// Contract details

void TwsSocketClient::_on_contract_data(FieldReader& r) {
    // The server version decides the layout: older servers send a version field at the start and
    // one more field after minTick. Both places must follow this one flag, or the fields after
    // them are read out of step.
    const bool versioned = _session.server_version < msg::CONTRACT_DATA_WITHOUT_VERSION;
    int reqId = -1;
    if (versioned) {
        const int version = r.read_int();
        // Before message version 3 there is no request id. It then stays -1, which matches no
        // waiting request, so the row is decoded and dropped.
        if (version >= 3) reqId = r.read_int();
    } else {
        reqId = r.read_int();
    }
    Contract c;
    c.symbol = r.read_string();
    c.secType = r.read_string();
    c.lastTradeDateOrContractMonth = last_trade_date(r.read_string());
    const double strike = r.read_double();
    // A strike that reads as NaN becomes 0. NaN never equals itself, so keeping it would make
    // otherwise equal contracts compare as different.
    c.strike = std::isnan(strike) ? 0.0 : strike;
    c.right = option_right(r.read_string());
    c.exchange = r.read_string();
    c.currency = r.read_string();
    c.localSymbol = r.read_string();
    r.skip();  // marketName
    c.tradingClass = r.read_string();
    c.conId = r.read_int();
    r.skip();                 // minTick
    if (versioned) r.skip();  // mdSizeMultiplier
    c.multiplier = r.read_string();
    // Skipped fields must be counted exactly, since primaryExchange is found by position alone.
    // What follows it in the message is left unread.
    r.skip(4);  // orderTypes, validExchanges, priceMagnifier, underConId
    r.skip();   // longName
    c.primaryExchange = r.read_string();
    if (auto found = _session.details.find(reqId); found != _session.details.end()) {
        found->second.matches.push_back(std::move(c));
        // Each row restarts the limit, so it measures the silence between rows and not the length
        // of the whole answer. A long list does not time out while rows keep coming.
        found->second.time_limit.restart(_options.silence_limit);
    }
}

void TwsSocketClient::_on_contract_data_end(FieldReader& r) {
    r.skip();
    const int reqId = r.read_int();
    // The end message completes the request with whatever was collected, which is an empty list
    // when no row came. An id no longer waiting is ignored.
    if (auto node = _session.details.extract(reqId)) {
        _session.req_contracts.erase(reqId);
        node.mapped().done->set_value(std::move(node.mapped().matches));
    }
}

// ---------------------------------------------------------------------------------------------
// Accounts, positions and P&L

void TwsSocketClient::_on_managed_accounts(FieldReader& r) {
    r.skip();
    const std::string list = r.read_string();
    // Each message replaces the whole list. Empty parts are left out, so "A1,A2," gives two
    // accounts; an empty list still sets have_accounts and lets the connection become ready.
    _session.managed_accounts.clear();
    for (std::string_view part : text::split_keep_empty(list, ',')) {
        if (!part.empty()) _session.managed_accounts.emplace_back(part);
    }
    _session.have_accounts = true;
    _maybe_ready();
}

void TwsSocketClient::_on_account_row(FieldReader& r, bool summary) {
    r.skip();
    const int reqId = r.read_int();
    AccountValue row;
    row.account = r.read_string();
    // Only the multi-account update carries a model code. Reading it for a summary row would take
    // the tag in its place.
    if (!summary) row.modelCode = r.read_string();
    row.tag = r.read_string();
    row.value = r.read_string();
    row.currency = r.read_string();
    auto& pending = summary ? _session.summaries : _session.account_updates;
    if (auto found = pending.find(reqId); found != pending.end()) {
        // The row is copied, not moved, because the event below still needs it. That event is
        // raised even when no request waits for the row.
        found->second.rows.push_back(row);
        found->second.time_limit.restart(_options.silence_limit);
    }
    (summary ? accountSummaryEvent : accountValueEvent).emit(row);
}

void TwsSocketClient::_on_account_rows_end(FieldReader& r, bool summary) {
    r.skip();
    const int reqId = r.read_int();
    auto& pending = summary ? _session.summaries : _session.account_updates;
    // Taking the entry out first ends the request before its waiter gets the rows; an end for an
    // id that is no longer waiting does nothing.
    if (auto node = pending.extract(reqId)) {
        node.mapped().done->set_value(std::move(node.mapped().rows));
    }
}

void TwsSocketClient::_on_position(FieldReader& r) {
    const int version = r.read_int();
    Position p;
    p.account = r.read_string();
    Contract& c = p.contract;
    c.conId = r.read_int();
    c.symbol = r.read_string();
    c.secType = r.read_string();
    c.lastTradeDateOrContractMonth = r.read_string();
    const double strike = r.read_double();
    c.strike = std::isnan(strike) ? 0.0 : strike;
    c.right = option_right(r.read_string());
    c.multiplier = r.read_string();
    c.exchange = r.read_string();
    c.currency = r.read_string();
    c.localSymbol = r.read_string();
    // The message's own version decides which fields exist: tradingClass from 2 on, the average
    // cost from 3 on. Older messages leave the class empty and give a cost of 0.
    if (version >= 2) c.tradingClass = r.read_string();
    const double position = r.read_decimal();
    p.position = std::isnan(position) ? 0.0 : position;
    p.avgCost = version >= 3 ? r.read_double() : 0.0;
    // The message has no request id: each request that has been written takes it and gets
    // its whole time limit again.
    for (const int id : _session.positions_written) {
        // Each key in positions_written must have an entry in positions; at() throws if the two
        // get out of step, and _handle_message would not catch that as a decode error.
        PendingPositions& pending = _session.positions.at(id);
        // An entry whose waiter has gone keeps its place without collecting rows, because the
        // workstation will still send an end message for it.
        if (pending.done) pending.rows.push_back(p);
        pending.time_limit.restart(_options.silence_limit);
    }
    positionEvent.emit(p);
}

void TwsSocketClient::_on_position_end() {
    if (_session.positions_written.empty()) return;
    // Answers come in the order of writing, so an end message belongs to the oldest key. If -2 has
    // lost its waiter and -3 still waits, the first end removes -2 and completes nobody, and the
    // second completes -3. Dropping -2 early would give its end to -3.
    auto node = _session.positions.extract(_session.positions_written.front());
    _session.positions_written.pop_front();
    if (node.mapped().done) node.mapped().done->set_value(std::move(node.mapped().rows));
}

void TwsSocketClient::_on_pnl(FieldReader& r) {
    const int reqId = r.read_int();
    const double daily = r.read_double();
    const double unrealized = r.read_double();
    const double realized = r.read_double();
    auto found = _session.pnl_by_req.find(reqId);
    if (found == _session.pnl_by_req.end()) return;
    // The copied pointer keeps the object alive while listeners run, even if one of them cancels
    // the stream and its map entry goes. The iterator is not used after this.
    auto pnl = found->second;
    pnl->dailyPnL = daily;
    pnl->unrealizedPnL = unrealized;
    pnl->realizedPnL = realized;
    pnlEvent.emit(*pnl);
}

}  // namespace tickwell::tws
