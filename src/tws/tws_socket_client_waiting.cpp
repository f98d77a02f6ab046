// Requests that wait for an answer: their messages, their time limits, and how they end when
// their answer does not come or nobody waits for it any more.
#include "tws/tws_socket_client.hpp"

#include "common/errors.hpp"
#include "tws/requests.hpp"
#include "tws/tws_connection.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tickwell::tws {

namespace asio = boost::asio;

namespace {

// The entry of a request in one of the session's maps, or null.
template <class Pending>
Pending* find_pending(std::unordered_map<int, Pending>& pending, int reqId) {
    const auto found = pending.find(reqId);
    return found == pending.end() ? nullptr : &found->second;
}

}  // namespace

void TwsSocketClient::_send_awaited(int reqId, Lane lane, const std::string& payload) {
    std::weak_ptr<ITwsClient> weak = weak_from_this();
    const SendTicket ticket = _connection->send(lane, payload, MessageKind::request, [weak, reqId] {
        if (auto client = std::static_pointer_cast<TwsSocketClient>(weak.lock())) {
            client->_on_written(reqId);
        }
    });
    if (Waiting* waiting = _find_waiting(reqId)) waiting->ticket = ticket;
}

void TwsSocketClient::_on_written(int reqId) {
    Waiting* waiting = _find_waiting(reqId);
    if (waiting == nullptr) return;  // it has ended
    // The limit goes with the request's entry, which the client owns.
    waiting->time_limit.arm_after(_options.silence_limit, [this, reqId] { _time_out(reqId); });
    if (_session.positions.contains(reqId)) _session.positions_written.push_back(reqId);
}

TwsSocketClient::Waiting* TwsSocketClient::_find_waiting(int reqId) {
    if (auto* details = find_pending(_session.details, reqId)) return details;
    if (auto* summary = find_pending(_session.summaries, reqId)) return summary;
    if (auto* updates = find_pending(_session.account_updates, reqId)) return updates;
    return find_pending(_session.positions, reqId);
}

template <class T>
asio::awaitable<T> TwsSocketClient::_answer(int reqId, CompletionPtr<T> done) {
    std::exception_ptr error;
    try {
        co_return co_await done->wait();
    } catch (...) {
        error = std::current_exception();
    }
    _end_waiting(reqId, nullptr);
    std::rethrow_exception(error);
}

void TwsSocketClient::_time_out(int reqId) {
    const Waiting* waiting = _find_waiting(reqId);
    if (waiting == nullptr) return;
    _end_waiting(reqId, std::make_exception_ptr(RuntimeError(
                            fmt::format("TWS/IB Gateway did not answer the {} within {} s",
                                        waiting->request, seconds(_options.silence_limit)))));
}

void TwsSocketClient::_end_waiting(int reqId, const std::exception_ptr& error) {
    if (auto node = _session.details.extract(reqId)) {
        _session.req_contracts.erase(reqId);
        _connection->withdraw(node.mapped().ticket);
        if (error) node.mapped().done->set_error(error);
        return;
    }
    // A stream the request may have started is cancelled, so that it neither runs unseen nor
    // counts against the workstation's limit of account summaries.
    if (auto node = _session.summaries.extract(reqId)) {
        const SendTicket& ticket = node.mapped().ticket;
        _cancel(ticket, ticket.lane, requests::cancel_account_summary(reqId));
        if (error) node.mapped().done->set_error(error);
        return;
    }
    if (auto node = _session.account_updates.extract(reqId)) {
        const SendTicket& ticket = node.mapped().ticket;
        _cancel(ticket, ticket.lane, requests::cancel_account_updates_multi(reqId));
        if (error) node.mapped().done->set_error(error);
        return;
    }
    const auto positions = _session.positions.find(reqId);
    if (positions == _session.positions.end()) return;
    PendingPositions& pending = positions->second;
    if (!_connection->withdraw(pending.ticket) && !error) {
        // Written, and its answer still to come: the answer keeps its place in the order of
        // answers and is passed over. Its time limit still runs.
        pending.done = nullptr;
        pending.rows.clear();
        return;
    }
    // A written request whose limit has expired is taken as never answered: a late answer
    // goes to the next request.
    const CompletionPtr<std::vector<Position>> done = std::move(pending.done);
    _session.positions.erase(positions);
    std::erase(_session.positions_written, reqId);
    if (done) done->set_error(error);
}

// ---------------------------------------------------------------------------------------------
// Accounts and positions

asio::awaitable<std::vector<AccountValue>> TwsSocketClient::accountSummaryAsync(std::string group,
                                                                                std::string tags,
                                                                                Lane lane) {
    co_return co_await _request_rows(
        &Session::summaries,
        [&group, &tags](int id) { return requests::account_summary(id, group, tags); },
        "account summary request", lane);
}

asio::awaitable<std::vector<AccountValue>> TwsSocketClient::reqAccountUpdatesMultiAsync(
    std::string account, std::string modelCode, Lane lane) {
    std::string request = fmt::format("account updates request for {}", account);
    co_return co_await _request_rows(
        &Session::account_updates,
        [&account, &modelCode](int id) {
            return requests::account_updates_multi(id, account, modelCode);
        },
        std::move(request), lane);
}

asio::awaitable<std::vector<AccountValue>> TwsSocketClient::_request_rows(
    std::unordered_map<int, PendingRows> Session::*pending,
    std::function<std::string(int reqId)> make_payload, std::string request, Lane lane) {
    auto keep_alive = _self();
    _require_connected();
    _require_room(lane, 1);
    const int id = _new_req_id();
    const std::string payload = make_payload(id);
    auto done = std::make_shared<Completion<std::vector<AccountValue>>>(_executor);
    (_session.*pending)
        .emplace(id, PendingRows{{std::move(request), Deadline(_executor), {}}, {}, done});
    _send_awaited(id, lane, payload);
    co_return co_await _answer(id, done);
}

asio::awaitable<std::vector<Position>> TwsSocketClient::reqPositionsAsync(Lane lane) {
    auto keep_alive = _self();
    _require_connected();
    _require_room(lane, 1);
    const int id = _next_positions_key--;
    auto done = std::make_shared<Completion<std::vector<Position>>>(_executor);
    _session.positions.emplace(
        id, PendingPositions{{"positions request", Deadline(_executor), {}}, {}, done});
    _send_awaited(id, lane, requests::positions());
    co_return co_await _answer(id, done);
}

}  // namespace tickwell::tws
