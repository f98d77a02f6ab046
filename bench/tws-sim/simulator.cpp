/*
 * Answers the requests of a broker client and streams generated ticks to it through a
 * FakeTwsServer. Request handlers run on the server's thread; the driver thread merely paces the
 * work by queueing _produce(), which the server runs to build the next bytes. The streams, P&L
 * requests, mutes and pending refusals are shared with the threads that call the public methods,
 * so they are touched under _mutex. Nothing is streamed to a connection until its startApi has
 * made it the streaming connection.
 */
#include "simulator.hpp"

#include "tws/error_codes.hpp"
#include "tws/message_ids.hpp"

#include <fmt/format.h>

#include <exception>

namespace tickwell::sim {

namespace {

namespace out = tws::msg::out;
namespace error_code = tws::error_code;
using testing::FakeTwsServer;

constexpr int CANCEL_POSITIONS = 64;
// Checked once per produced round, so the real gap is a second plus up to about one batch
// interval.
constexpr auto PNL_INTERVAL = std::chrono::seconds(1);

// The notices a workstation sends after startApi.
const std::vector<Fields> FARM_NOTICES = {
    FakeTwsServer::error_message(-1, error_code::MARKET_DATA_FARM_OK,
                                 "Market data farm connection is OK:usfarm"),
    FakeTwsServer::error_message(-1, error_code::HISTORICAL_DATA_FARM_OK,
                                 "HMDS data farm connection is OK:ushmds"),
    FakeTwsServer::error_message(-1, error_code::SECURITY_DEFINITION_FARM_OK,
                                 "Sec-def data farm connection is OK:secdefil"),
};

// A missing field makes at() throw and a field that is no number makes stoi throw; the wrapper in
// _on() turns both into a bad-request line.
int request_id(const Fields& request, std::size_t index) { return std::stoi(request.at(index)); }

// Stamps use the system clock because a client compares them with its own Unix time. Pacing uses
// the steady clock, which does not jump when the system time is set.
std::int64_t unix_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The initialisers rely on the declaration order in the class: _options is filled before its
// fields are read, and _universe exists before the account book and the stream that take it. The
// driver thread starts last, since _drive() uses _server at once.
Simulator::Simulator(SimOptions options, EventSink events)
    : _options(std::move(options)),
      _events(std::move(events)),
      _universe(_options.stocks),
      _accounts(_options.accounts, _universe),
      _stream(_universe, _options.rate) {
    testing::FakeTwsServer::Options server_options;
    server_options.port = _options.port;
    server_options.managed_accounts = _options.accounts;
    _server = std::make_unique<testing::FakeTwsServer>(server_options);
    _install_responders();
    _driver = std::thread([this] { _drive(); });
}

Simulator::~Simulator() {
    // The driver must be finished before the server goes, as it calls send_generated() on it. The
    // join can take as long as one batch interval, because the flag is read between sleeps.
    _stopping = true;
    _driver.join();
    // The server's thread produces and answers through _server until the server's destructor
    // has stopped it, so _server still points at the server while it is destroyed (reset()
    // would clear the pointer first).
    delete _server.get();
    // Gives up the pointer without deleting it, so that the unique_ptr does not destroy the server
    // a second time.
    _server.release();
}

void Simulator::_emit(const std::string& line) const {
    if (_events) _events(line);
}

void Simulator::_on(int message_id, std::function<void(const Fields&)> handler) {
    // The handler is moved into the wrapper and lives as long as the registration. Catching here
    // keeps a malformed request from throwing into the server's thread.
    _server->on_message(message_id, [this, message_id, handler = std::move(handler)](
                                        const Fields& request, testing::FakeTwsServer&) {
        try {
            handler(request);
        } catch (const std::exception& e) {
            _emit(fmt::format("bad-request {} {}", message_id, e.what()));
        }
    });
}

void Simulator::_install_responders() {
    // The resolver has three results: no value for a muted symbol, which leaves the request
    // unanswered, an empty list for an instrument the universe lacks, and a list of one for a
    // match. The lock covers just the mute lookup, since the universe does not change after
    // construction.
    _server->answer_contract_details(
        [this](const tws::Contract& requested) -> std::optional<std::vector<tws::Contract>> {
            {
                std::lock_guard lock(_mutex);
                if (_muted.contains(requested.symbol)) return std::nullopt;
            }
            std::vector<tws::Contract> matches;
            if (const auto index = _universe.find(requested))
                matches.push_back(_universe.answer(*index, requested));
            return matches;
        },
        _options.refusal_delay.count() == 0 ? std::function<void(int)>() : [this](int reqId) {
            std::lock_guard lock(_mutex);
            // The delay is the same for all entries and the time is read under the lock, so the
            // queue stays sorted by due time and _produce() needs to look no further than its
            // front.
            _refusals.emplace_back(std::chrono::steady_clock::now() + _options.refusal_delay,
                                   reqId);
        });
    _on(out::START_API, [this](const Fields&) { _on_start_api(); });
    _on(out::REQ_MKT_DATA, [this](const Fields& r) { _on_market_data(r); });
    _on(out::CANCEL_MKT_DATA, [this](const Fields& r) { _on_cancel_market_data(r); });
    _on(out::REQ_ACCOUNT_SUMMARY, [this](const Fields& r) {
        _server->send_all(_accounts.summary(request_id(r, 2), r.at(3), r.at(4)));
    });
    _on(out::REQ_ACCOUNT_UPDATES_MULTI, [this](const Fields& r) {
        _server->send_all(_accounts.updates(request_id(r, 2), r.at(3)));
    });
    _on(out::REQ_POSITIONS, [this](const Fields&) { _server->send_all(_accounts.positions()); });
    _on(out::REQ_PNL, [this](const Fields& r) { _on_pnl(r); });
    _on(out::CANCEL_PNL, [this](const Fields& r) {
        std::lock_guard lock(_mutex);
        _pnl_requests.erase(request_id(r, 1));
    });
    // Cancels that need no answer; depth requests get none either.
    for (int ignored :
         {out::CANCEL_ACCOUNT_SUMMARY, CANCEL_POSITIONS, out::CANCEL_ACCOUNT_UPDATES_MULTI}) {
        _on(ignored, [](const Fields&) {});
    }
}

void Simulator::_on_start_api() {
    {
        // Clearing the old streams and naming the new connection happen under one lock, so no
        // round can send the previous client's subscriptions to the new one.
        std::lock_guard lock(_mutex);
        _stream.clear();
        _pnl_requests.clear();
        _streaming_connection = _server->connection_count();
    }
    _server->send_all(FARM_NOTICES);
    _emit(fmt::format("connected {}", _server->connection_count()));
}

void Simulator::_on_market_data(const Fields& request) {
    const int reqId = request_id(request, 2);
    const auto index = _universe.find(testing::FakeTwsServer::requested_contract(request));
    if (!index) {
        _server->send(
            FakeTwsServer::error_message(reqId, error_code::NO_SECURITY_DEFINITION,
                                         "No security definition has been found for the request"));
        return;
    }
    std::string opening;
    {
        std::lock_guard lock(_mutex);
        opening = _stream.subscribe(reqId, *index);
    }
    // Sent after the lock is released, yet no update can overtake it: _produce() runs on this same
    // thread and so cannot start before this handler returns.
    _server->send_raw(std::move(opening));
    _emit(fmt::format("subscribed {} {}", _universe.instruments()[*index].label, reqId));
}

void Simulator::_on_cancel_market_data(const Fields& request) {
    const int reqId = request_id(request, 2);
    std::optional<std::size_t> index;
    {
        std::lock_guard lock(_mutex);
        index = _stream.cancel(reqId);
    }
    // A request id without a stream gives no index, and then no line is emitted.
    if (index) _emit(fmt::format("cancelled {} {}", _universe.instruments()[*index].label, reqId));
}

void Simulator::_on_pnl(const Fields& request) {
    const int reqId = request_id(request, 1);
    const std::string& account = request.at(2);
    {
        std::lock_guard lock(_mutex);
        // A reused request id replaces its account instead of adding a second entry.
        _pnl_requests[reqId] = account;
    }
    // Measured from _start as in _produce(), so this first answer and the periodic ones lie on one
    // time line.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    if (auto message = _accounts.pnl(reqId, account, seconds)) _server->send(*message);
}

std::string Simulator::_produce() {
    std::string bytes;
    const int connection = _server->connection_count();
    const bool connected = _server->client_connected();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(_mutex);
    // A new connection gets nothing before its startApi.
    if (connected && connection == _streaming_connection) {
        if (_paused) {
            // Moves the stream's clock along during a pause; otherwise resume() would find the
            // whole pause as a backlog of due updates.
            _stream.skip_time();
        } else {
            bytes = _stream.due_updates(now, unix_micros());
        }
        if (now - _last_pnl >= PNL_INTERVAL) {
            _last_pnl = now;
            const double seconds = std::chrono::duration<double>(now - _start).count();
            for (const auto& [reqId, account] : _pnl_requests) {
                if (auto message = _accounts.pnl(reqId, account, seconds)) {
                    bytes += testing::FakeTwsServer::encode(*message);
                }
            }
        }
        // Sends the refusals whose delay has passed and stops at the first that is still waiting.
        // With a delay of 50 ms, requests at 0 and 30 ms are refused in the first rounds after 50
        // and 80 ms.
        for (; !_refusals.empty() && _refusals.front().first <= now; _refusals.pop_front()) {
            bytes += FakeTwsServer::encode(FakeTwsServer::error_message(
                _refusals.front().second, error_code::NO_SECURITY_DEFINITION,
                "No security definition has been found for the request"));
        }
        _bytes += bytes.size();
    }
    // Cleared on the idle path too, or the driver would never queue another round.
    _in_flight = false;
    return bytes;
}

void Simulator::_drive() {
    auto next = std::chrono::steady_clock::now();
    while (!_stopping) {
        // Adding to the previous target instead of to the current time keeps the pace from
        // drifting by the length of each round.
        next += _options.batch_interval;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // late: no burst of catch-up rounds
        std::this_thread::sleep_until(next);
        // exchange() returns the old value, so a round is queued only if the previous one has run.
        // While a slow client holds that one back, ticks of the driver are skipped and the next
        // round covers the elapsed time.
        if (!_in_flight.exchange(true)) _server->send_generated([this] { return _produce(); });
    }
}

void Simulator::pause() {
    // Waits for a round that is being produced; later rounds see the flag.
    std::lock_guard lock(_mutex);
    _paused = true;
}

void Simulator::resume() {
    std::lock_guard lock(_mutex);
    _paused = false;
}

void Simulator::drop() { _server->drop_client(); }

void Simulator::refuse() {
    // Accepting is switched off first, so the dropped client cannot slip back in between the two
    // calls.
    _server->set_accepting(false);
    _server->drop_client();
}

void Simulator::accept() { _server->set_accepting(true); }

void Simulator::mute(const std::string& symbol) {
    std::lock_guard lock(_mutex);
    // Compared exactly with the symbol of a contract-details request; a market-data request is not
    // affected.
    _muted.insert(symbol);
}

void Simulator::unmute(const std::string& symbol) {
    std::lock_guard lock(_mutex);
    _muted.erase(symbol);
}

SimStats Simulator::stats() const {
    const int connections = _server->connection_count();
    std::lock_guard lock(_mutex);
    return {connections, _stream.subscriptions(), _stream.updates_sent(), _bytes,
            _stream.lagged_updates()};
}

std::vector<FinalLine> Simulator::final_values() const {
    // Holding the lock keeps a round from advancing the values while they are copied.
    std::lock_guard lock(_mutex);
    std::vector<FinalLine> lines;
    for (const FinalValue& value : _stream.final_values()) {
        lines.push_back(
            {_universe.instruments()[value.instrument].label, value.seq, value.stamp_micros});
    }
    return lines;
}

}  // namespace tickwell::sim
