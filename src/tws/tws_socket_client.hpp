#pragma once

#include "common/deadline.hpp"
#include "tws/completion.hpp"
#include "tws/limits.hpp"
#include "tws/pacer.hpp"
#include "tws/send_queue.hpp"
#include "tws/tws_client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace tickwell::tws {

class FieldReader;
class TwsConnection;

struct TwsSocketClientOptions {
    PacingOptions pacing;
    // How long the workstation may stay silent (limits::WORKSTATION_SILENCE_LIMIT): on a
    // request that waits for an answer, a write to its socket, a message it has begun to send.
    std::chrono::steady_clock::duration silence_limit = limits::WORKSTATION_SILENCE_LIMIT;
    // How many requests of one lane but the own may wait to be sent
    // (limits::MAX_QUEUED_REQUESTS_PER_LANE).
    std::size_t max_queued_requests_per_lane = limits::MAX_QUEUED_REQUESTS_PER_LANE;
};

// Our own client of the broker's text socket protocol (server versions 163 to 178).
class TwsSocketClient final : public ITwsClient {
public:
    using Options = TwsSocketClientOptions;

    static std::shared_ptr<TwsSocketClient> create(Options options = {});
    ~TwsSocketClient() override;

    // Defaults as in ITwsClient, for calls made on this type.
    boost::asio::awaitable<void> connectAsync(
        std::string host, int port, int clientId,
        std::chrono::steady_clock::duration timeout = limits::CONNECT_TIMEOUT,
        bool readonly = true) override;
    void disconnect() override;
    bool isConnected() const override { return _state == State::Connected; }

    boost::asio::awaitable<std::vector<ContractPtr>> qualifyContractsAsync(
        std::vector<ContractPtr> contracts, Lane lane = OWN_LANE) override;

    TickerPtr reqMktData(ContractPtr contract, std::string genericTickList = "",
                         bool snapshot = false, bool regulatorySnapshot = false,
                         Lane lane = OWN_LANE) override;
    void cancelMktData(const ContractPtr& contract, Lane lane = OWN_LANE) override;
    TickerPtr reqMktDepth(ContractPtr contract, int numRows = 5, bool isSmartDepth = false,
                          Lane lane = OWN_LANE) override;
    void cancelMktDepth(const ContractPtr& contract, Lane lane = OWN_LANE) override;
    TickerPtr tickerForReqId(int reqId) const override;

    boost::asio::awaitable<std::vector<AccountValue>> accountSummaryAsync(
        std::string group = "All", std::string tags = DEFAULT_ACCOUNT_SUMMARY_TAGS,
        Lane lane = OWN_LANE) override;
    boost::asio::awaitable<std::vector<AccountValue>> reqAccountUpdatesMultiAsync(
        std::string account, std::string modelCode = "", Lane lane = OWN_LANE) override;
    std::vector<std::string> managedAccounts() const override { return _session.managed_accounts; }

    std::shared_ptr<PnL> reqPnL(std::string account, std::string modelCode = "",
                                Lane lane = OWN_LANE) override;
    void cancelPnL(const std::string& account, const std::string& modelCode = "",
                   Lane lane = OWN_LANE) override;

    boost::asio::awaitable<std::vector<Position>> reqPositionsAsync(Lane lane = OWN_LANE) override;

    std::optional<std::string> laneRefusal(Lane lane, std::size_t requests = 1) const override;

private:
    friend struct TwsSocketClientTestAccess;

    enum class State { Disconnected, Connecting, Connected };

    template <class T>
    using CompletionPtr = std::shared_ptr<Completion<T>>;

    // The request of a stream; its ticket takes it back while it waits to be sent.
    struct StreamRequest {
        int reqId = 0;  // 0: no stream
        SendTicket ticket;
    };
    struct TickerEntry {
        TickerPtr ticker;
        StreamRequest mktData;
        StreamRequest depth;
        int depthRows = 0;
        bool smartDepth = false;
    };
    // What every request that waits for an answer has; it goes with the request's entry. Its
    // time limit is armed once the request has been written, never while it waits in the queue,
    // and restarted by each row of its answer.
    struct Waiting {
        std::string request;  // what the request is, for its time-out error
        Deadline time_limit;
        SendTicket ticket;
    };
    struct PendingDetails : Waiting {
        std::vector<Contract> matches;
        CompletionPtr<std::vector<Contract>> done;
    };
    struct PendingRows : Waiting {
        std::vector<AccountValue> rows;
        CompletionPtr<std::vector<AccountValue>> done;
    };
    struct PendingPositions : Waiting {
        std::vector<Position> rows;
        CompletionPtr<std::vector<Position>> done;  // null once its waiter has gone
    };
    struct PnlEntry {
        StreamRequest request;
        std::shared_ptr<PnL> pnl;
    };

    // What one connection knows; emptied when it ends.
    struct Session {
        int server_version = 0;
        std::string connection_time;
        bool have_accounts = false;
        bool have_next_id = false;
        std::string refusal;  // the last connection-level error while connecting
        std::vector<std::string> managed_accounts;
        std::unordered_map<const Contract*, TickerEntry> tickers;
        std::unordered_map<int, TickerPtr> req_tickers;
        std::unordered_map<int, ContractPtr> req_contracts;
        std::unordered_map<int, PendingDetails> details;
        std::unordered_map<int, PendingRows> summaries;
        std::unordered_map<int, PendingRows> account_updates;
        // The wire carries no id for a positions request, whose answers come in the order in
        // which the requests were written: they are keyed by negative numbers of their own,
        // which no request id meets.
        std::unordered_map<int, PendingPositions> positions;
        std::deque<int> positions_written;
        std::map<std::pair<std::string, std::string>, PnlEntry> pnl;
        std::unordered_map<int, std::shared_ptr<PnL>> pnl_by_req;
        std::vector<TickerPtr> changed;
        std::unordered_set<const Ticker*> changed_set;
    };

    explicit TwsSocketClient(Options options);
    std::shared_ptr<TwsSocketClient> _self();

    // Connection life.
    void _start_connect_limit(std::chrono::steady_clock::duration timeout);
    void _fail_connect(std::exception_ptr error);
    // Ends an open connection: fails what waits and raises disconnectedEvent. The reason of an
    // end that was not asked for (the peer closed, a socket or protocol error) is a warning.
    void _end_connection(const std::string& reason, bool requested);
    void _fail_pending(const std::exception_ptr& error, Session& ended);
    void _require_connected() const;
    // Refuses `requests` more requests of `lane` when its queue has no room for them.
    void _require_room(Lane lane, std::size_t requests) const;
    SendTicket _send(Lane lane, const std::string& payload, MessageKind kind);
    // Cancels a stream on `lane`: a request still waiting in the queue is taken back instead,
    // and neither it nor its cancel is sent.
    void _cancel(const SendTicket& request, Lane lane, const std::string& cancel);
    int _new_req_id() { return _next_req_id++; }

    // Requests that wait for an answer (tws_socket_client_waiting.cpp).
    // Sends the request `reqId`, whose entry waits for its answer.
    void _send_awaited(int reqId, Lane lane, const std::string& payload);
    // The request `reqId` has been written: its time limit starts.
    void _on_written(int reqId);
    Waiting* _find_waiting(int reqId);
    // Waits for the answer that `done` completes; a waiter that is cancelled ends the request.
    template <class T>
    boost::asio::awaitable<T> _answer(int reqId, CompletionPtr<T> done);
    // The workstation was silent on the request for its whole time limit.
    void _time_out(int reqId);
    // Ends a waiting request with `error`, or, when null, because its waiter has gone: its
    // message leaves the queue if it still waits there; once sent, a stream the request opened
    // is cancelled and a late answer passed over.
    void _end_waiting(int reqId, const std::exception_ptr& error);
    // Sends the request `make_payload` makes for a new request id, whose rows end with an end
    // message; completes with the rows. `request` names it in its time-out error.
    boost::asio::awaitable<std::vector<AccountValue>> _request_rows(
        std::unordered_map<int, PendingRows> Session::*pending,
        std::function<std::string(int reqId)> make_payload, std::string request, Lane lane);

    // Market-data and depth streams of contract objects.
    TickerEntry& _ticker_entry(const ContractPtr& contract);
    void _track_request(int reqId, const TickerPtr& ticker);
    void _forget_request(int reqId);
    TickerEntry* _active_entry(const ContractPtr& contract, StreamRequest TickerEntry::*stream,
                               std::string_view operation);
    void _end_stream(const ContractPtr& contract, StreamRequest TickerEntry::*stream);

    // Incoming frames (tws_socket_client_incoming.cpp).
    void _on_frames(const TwsConnection* connection, const std::vector<std::string_view>& payloads);
    void _on_closed(const std::string& reason);
    void _handle_handshake_reply(const std::vector<std::string_view>& fields);
    void _handle_message(const std::vector<std::string_view>& fields);
    void _mark_changed(const TickerPtr& ticker);
    void _flush_changed_tickers();
    void _maybe_ready();
    // Applies a tick to the ticker of `reqId`, if there is one; marks it changed when
    // `apply(ticker)` says the tick changed it.
    template <class Apply>
    void _apply_tick(int reqId, Apply apply);
    void _on_tick_price(FieldReader& r);
    void _on_tick_size(FieldReader& r);
    void _on_tick_generic(FieldReader& r);
    void _on_tick_string(FieldReader& r);
    void _on_tick_option_computation(FieldReader& r);
    void _on_market_depth(FieldReader& r, bool level2);
    void _on_error(FieldReader& r);
    void _on_contract_data(FieldReader& r);
    void _on_contract_data_end(FieldReader& r);
    void _on_managed_accounts(FieldReader& r);
    void _on_position(FieldReader& r);
    void _on_position_end();
    void _on_account_row(FieldReader& r, bool summary);
    void _on_account_rows_end(FieldReader& r, bool summary);
    void _on_pnl(FieldReader& r);
    void _on_tick_req_params(FieldReader& r);
    void _on_market_data_type(FieldReader& r);
    void _on_reroute(FieldReader& r, bool depth);
    void _fail_request(int reqId, int code, const std::string& text);
    void _resubscribe_depth(int reqId);

    Options _options;
    boost::asio::any_io_executor _executor;
    State _state = State::Disconnected;
    std::shared_ptr<TwsConnection> _connection;
    CompletionPtr<std::monostate> _connect_done;
    std::optional<Deadline> _connect_limit;  // made on the loop of each attempt
    Session _session;
    int _client_id = 0;
    int _next_req_id = 1;
    int _next_positions_key = -2;  // -1 stands for no request on the wire
};

// A factory of socket clients with the given options.
TwsClientFactory socket_client_factory(TwsSocketClientOptions options = {});

}  // namespace tickwell::tws
