#pragma once

#include "account_book.hpp"
#include "market_stream.hpp"
#include "sim_options.hpp"
#include "support/fake_tws_server.hpp"
#include "universe.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tickwell::sim {

struct SimStats {
    int connections = 0;
    std::size_t subscriptions = 0;
    std::uint64_t updates = 0;  // each one a tickPrice and a tickSize
    std::uint64_t bytes = 0;    // of market data and P&L written to clients
    std::uint64_t lagged = 0;   // updates dropped because the client did not keep up
};

// The last update of one instrument, by its label.
struct FinalLine {
    std::string label;
    std::uint64_t seq = 0;
    std::int64_t stamp_micros = 0;
};

// A simulated TWS / IB Gateway on a FakeTwsServer: it answers the handshake, contract
// details of the Universe, account summary, account updates, positions and P&L, and streams
// the MarketStream of every market-data request. Its state lives on the server's thread; a
// driver thread asks for the due updates every batch interval, and the server thread stamps
// and writes them, so a client that reads slowly holds the stream back instead of queueing it.
class Simulator {
public:
    // Lines such as "connected 2", "subscribed T0001 7" and "cancelled T0001 7", called on
    // the server's thread.
    using EventSink = std::function<void(const std::string& line)>;

    Simulator(SimOptions options, EventSink events);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    unsigned short port() const { return _server->port(); }
    const Universe& universe() const noexcept { return _universe; }

    // Stops and restarts the market-data streams (P&L keeps coming). Once pause() has
    // returned, nothing is stamped until resume(), so final_values() holds still.
    void pause();
    void resume();
    // Closes the current connection; the client may connect again at once.
    void drop();
    // Closes the current connection and every new one until accept().
    void refuse();
    void accept();
    // Leaves every contract-details request for the symbol unanswered, as a workstation that
    // never answers; unmute answers again.
    void mute(const std::string& symbol);
    void unmute(const std::string& symbol);

    SimStats stats() const;
    std::vector<FinalLine> final_values() const;

private:
    void _install_responders();
    void _on(int message_id, std::function<void(const Fields&)> handler);
    void _on_start_api();
    void _on_market_data(const Fields& request);
    void _on_cancel_market_data(const Fields& request);
    void _on_pnl(const Fields& request);
    std::string _produce();
    void _drive();
    void _emit(const std::string& line) const;

    SimOptions _options;
    EventSink _events;
    Universe _universe;
    AccountBook _accounts;
    const std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();

    mutable std::mutex _mutex;  // guards the members up to _server
    MarketStream _stream;
    std::map<int, std::string> _pnl_requests;
    std::set<std::string> _muted;  // symbols whose qualification is never answered
    // Refusals of unknown symbols that wait for their delay: when each is due, and its request.
    std::deque<std::pair<std::chrono::steady_clock::time_point, int>> _refusals;
    int _streaming_connection = 0;  // the connection the streams belong to
    bool _paused = false;
    std::chrono::steady_clock::time_point _last_pnl = _start;
    std::uint64_t _bytes = 0;

    std::unique_ptr<testing::FakeTwsServer> _server;
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _in_flight{false};
    std::thread _driver;
};

}  // namespace tickwell::sim
