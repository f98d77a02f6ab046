// tws-sim's own send rate into a reader that only counts frames, and the rate at which our
// broker client takes the same stream in. The simulator is asked for far more than it can
// send, so each figure is the rate of the slower side.
#include "loopback_client.hpp"
#include "simulator.hpp"
#include "tws/message_builder.hpp"
#include "tws/message_ids.hpp"
#include "tws/requests.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

namespace tickwell::bench {
namespace {

namespace asio = boost::asio;

constexpr int INSTRUMENTS = 1000;
constexpr std::uint64_t UPDATES_PER_ROUND = 200000;

// Port 0 lets the system choose a free port, which both benchmarks read back with sim.port(). The
// stock count equals INSTRUMENTS because FrameCounter derives contract ids from that range and
// BM_ClientIngest waits for exactly that many subscriptions.
sim::SimOptions flat_out() {
    sim::SimOptions options;
    options.port = 0;
    options.stocks = INSTRUMENTS;
    options.rate = 1e7;
    options.batch_interval = std::chrono::microseconds(100);
    options.duration_seconds = 0;
    return options;
}

// Works on differences from `before`, so the traffic of connecting and subscribing stays out of
// the figures. The factor 2.0 counts two tick messages per update, the same ratio by which
// BM_SimSendRate turns updates into frames: 200000 updates are 400000 frames.
void report(benchmark::State& state, const sim::Simulator& sim, const sim::SimStats& before) {
    const sim::SimStats after = sim.stats();
    state.SetItemsProcessed(static_cast<std::int64_t>(after.updates - before.updates));
    state.SetBytesProcessed(static_cast<std::int64_t>(after.bytes - before.bytes));
    state.counters["tick_messages_per_s"] = benchmark::Counter(
        2.0 * static_cast<double>(after.updates - before.updates), benchmark::Counter::kIsRate);
}

// A reader that speaks just enough of the protocol to subscribe, then counts frames.
class FrameCounter {
public:
    explicit FrameCounter(unsigned short port) : _socket(_io) {
        _socket.connect({asio::ip::make_address("127.0.0.1"), port});
        // The handshake, the start request and all subscriptions go out in one write, without
        // waiting for a reply in between.
        std::string hello =
            tws::handshake_bytes(100, 178) + tws::frame(tws::requests::start_api(1));
        for (int i = 0; i < INSTRUMENTS; ++i) {
            tws::Contract contract;
            // The id alone names the stock: Universe numbers stock i as 100000 + i and looks a
            // contract up by id when it carries one.
            contract.conId = 100000 + i;
            hello += tws::frame(tws::requests::market_data(i + 1, contract, "", false, false));
        }
        asio::write(_socket, asio::buffer(hello));
    }

    // Reads until `count` more frames have arrived.
    void read_frames(std::uint64_t count) {
        while (count > 0) {
            // New bytes land behind the `_held` bytes of a frame that the last read cut off. The
            // buffer does not grow, so a whole frame with its prefix has to fit in it.
            const std::size_t got =
                _socket.read_some(asio::buffer(_buffer.data() + _held, _buffer.size() - _held));
            _held += got;
            std::size_t at = 0;
            while (_held - at >= 4) {
                const auto* p = reinterpret_cast<const unsigned char*>(_buffer.data() + at);
                // The length is big-endian and excludes its own four bytes: 0, 0, 1, 4 give 260,
                // so the frame takes 264 bytes. The casts widen each byte before the shift.
                const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                                           (std::size_t{p[2]} << 8) | p[3];
                if (_held - at < 4 + length) break;
                at += 4 + length;
                // One read may bring more frames than were asked for. `count` is unsigned, so
                // without the check it would wrap past 0 and the outer loop would go on.
                if (count > 0) --count;
            }
            _held -= at;
            // Moves the incomplete rest to the front, where the next pass expects a length prefix.
            // The two ranges may overlap, which rules out memcpy.
            std::memmove(_buffer.data(), _buffer.data() + at, _held);
        }
    }

private:
    asio::io_context _io;
    asio::ip::tcp::socket _socket;
    std::vector<char> _buffer = std::vector<char>(1 << 20);
    std::size_t _held = 0;
};

void BM_SimSendRate(benchmark::State& state) {
    sim::Simulator sim(flat_out(), {});
    FrameCounter reader(sim.port());
    reader.read_frames(2 * INSTRUMENTS);  // the streams have started
    const sim::SimStats before = sim.stats();
    for (auto _ : state) reader.read_frames(2 * UPDATES_PER_ROUND);
    report(state, sim, before);
}
BENCHMARK(BM_SimSendRate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClientIngest(benchmark::State& state) {
    sim::Simulator sim(flat_out(), {});
    LoopbackClient loopback(sim.port());
    for (const auto& instrument : sim.universe().instruments()) {
        // Leaves out the option, the future and the pair, so the subscriptions come to
        // INSTRUMENTS, the number awaited below.
        if (instrument.contract.secType != "STK") continue;
        loopback.client().reqMktData(std::make_shared<tws::Contract>(instrument.contract));
    }
    std::uint64_t changed = 0;
    loopback.client().pendingTickersEvent.connect(
        [&](const std::vector<tws::TickerPtr>& tickers) { changed += tickers.size(); });
    loopback.run_until([&] { return sim.stats().subscriptions == INSTRUMENTS && changed > 0; });
    const sim::SimStats before = sim.stats();
    for (auto _ : state) {
        // The target is set from the current count, so updates sent beyond the previous target do
        // not shorten this round.
        const std::uint64_t target = sim.stats().updates + UPDATES_PER_ROUND;
        loopback.run_until([&] { return sim.stats().updates >= target; });
    }
    report(state, sim, before);
}
BENCHMARK(BM_ClientIngest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tickwell::bench
