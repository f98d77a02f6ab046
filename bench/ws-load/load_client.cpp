/*
 * Runs one WebSocket client on its own thread and measures how old each stamped update is when it
 * arrives. _run connects, subscribes and then reads until an exception ends it; each frame goes
 * through _on_frame and the scanner to on_quote, which keeps the newest state per instrument. That
 * state is kept in every phase, while the figures grow only during Measuring. The figures and
 * symbol states have no lock, so they are to be read after stop() has joined the thread; the
 * streaming count and the failure text can be read at any time.
 */
#include "load_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

namespace tickwell::load {

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

// Uses the system clock because the result is compared with stamps counted from the epoch. A clock
// adjustment during a run therefore shifts the latencies.
std::int64_t now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The instrument number of a universe symbol "T0042", or -1.
long universe_index(std::string_view symbol) {
    if (symbol.size() < 2 || symbol.front() != 'T') return -1;
    long index = -1;
    const char* end = symbol.data() + symbol.size();
    const auto [ptr, error] = std::from_chars(symbol.data() + 1, end, index);
    // The whole rest must be digits: "T0042" gives 42, but "T0002:call:100:20991218" stops at the
    // colon and gives -1.
    return error == std::errc() && ptr == end ? index : -1;
}

// The client's subscriptions in frames of at most `per_frame` symbols.
std::vector<std::string> subscribe_frames(const std::vector<std::string>& symbols, int per_frame) {
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // Every per_frame-th symbol closes the open frame and begins another: 25 symbols at 10 per
        // frame give frames of 10, 10 and 5. `per_frame` must not be 0; the option parser admits 1
        // and up.
        if (i % static_cast<std::size_t>(per_frame) == 0) {
            if (!frames.empty()) frames.back() += "]}";
            frames.emplace_back("{\"subscribe\": [");
        } else {
            frames.back() += ", ";
        }
        frames.back() += '"' + symbols[i] + '"';
    }
    if (!frames.empty()) frames.back() += "]}";
    return frames;
}

}  // namespace

// Options and phase are kept as references, so both must outlive the client.
LoadClient::LoadClient(const LoadOptions& options, std::vector<std::string> subscriptions,
                       const std::atomic<Phase>& phase)
    : _options(options),
      _subscriptions(std::move(subscriptions)),
      _phase(phase),
      _symbols(static_cast<std::size_t>(options.symbols)) {}

LoadClient::~LoadClient() { stop(); }

void LoadClient::start() {
    _thread = std::thread([this] { _run(); });
}

void LoadClient::stop() {
    // The flag is set before the socket is read, while _run stores the socket before it tests the
    // flag. Whichever thread comes first, either the shutdown here reaches the socket or _run sees
    // the flag and returns.
    _stopping = true;
    const int socket = _socket.load();
    // Shutting the socket down makes a blocked read in _run fail, which is what ends its endless
    // loop; without it the join could wait for ever.
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    if (_thread.joinable()) _thread.join();
}

std::string LoadClient::failure() const {
    std::lock_guard lock(_failure_mutex);
    return _failure;
}

void LoadClient::_run() {
    try {
        asio::io_context context;
        websocket::stream<tcp::socket> ws(context);
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), _options.port});
        _socket = ws.next_layer().native_handle();
        if (_stopping) return;
        ws.read_message_max(std::size_t{256} << 20);
        ws.handshake(fmt::format("127.0.0.1:{}", _options.port), "/stream");
        ws.text(true);
        for (const std::string& frame :
             subscribe_frames(_subscriptions, _options.symbols_per_frame)) {
            ws.write(asio::buffer(frame));
        }
        boost::beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            ws.read(buffer);
            // Taken before the frame is parsed, so the scanner's own time does not count in this
            // frame's latencies.
            const std::int64_t received_us = now_micros();
            const auto data = buffer.cdata();
            _on_frame({static_cast<const char*>(data.data()), data.size()}, received_us);
        }
    } catch (const std::exception& error) {
        // An error after stop() is the expected result of the shutdown and is not recorded as a
        // failure.
        if (_stopping) return;
        std::lock_guard lock(_failure_mutex);
        _failure = error.what();
    }
}

void LoadClient::_on_frame(std::string_view text, std::int64_t received_us) {
    const bool measuring = _phase.load(std::memory_order_relaxed) == Phase::Measuring;
    std::int64_t oldest_us = -1;
    std::uint64_t members = 0;
    const bool readable =
        scan_market_frame(text, [&](std::string_view symbol, const StampedQuote& quote) {
            ++members;
            on_quote(symbol, quote, received_us, measuring, oldest_us);
        });
    // Updated in every phase, so the first measured gap runs from the last frame of the warm-up.
    const std::int64_t previous_us = std::exchange(_last_frame_us, received_us);
    if (!measuring) return;
    if (previous_us > 0) _figures.frame_gaps_us.push_back(received_us - previous_us);
    ++_figures.frames;
    _figures.members += members;
    if (!readable) ++_figures.unreadable_frames;
    // -1 means that on_quote found no new update in this frame.
    if (oldest_us >= 0) _figures.frame_oldest_us.push_back(oldest_us);
}

void LoadClient::on_quote(std::string_view symbol, const StampedQuote& quote,
                          std::int64_t received_us, bool measuring, std::int64_t& oldest_us) {
    const long index = universe_index(symbol);
    if (index < 0 || index >= static_cast<long>(_symbols.size())) return;
    SymbolState& state = _symbols[static_cast<std::size_t>(index)];
    for (std::size_t side = 0; side < StampedQuote::kSides; ++side) {
        // A side counts once an update has stamped it: before that a stock's last shows its
        // close, with a size of 0.
        const double stamp = quote.stamp_micros[side];
        if (!std::isfinite(stamp) || stamp <= 0) continue;
        const double seq = quote.seq[side];
        // One sequence number serves all three sides and only rises. It leaves 0 once, so each
        // instrument adds one to `_streaming`.
        if (std::isfinite(seq) && seq > state.seq) {
            if (state.seq == 0) ++_streaming;
            state.seq = seq;
        }
        // A repeated stamp is an update already seen. The initial NaN equals nothing, so the first
        // stamp of a side passes.
        if (stamp == state.stamp_micros[side]) continue;
        state.stamp_micros[side] = stamp;
        // The state above is stored before this test, so a value seen in the warm-up is not
        // counted as new when a later frame repeats it.
        if (!measuring) continue;
        const auto latency = received_us - static_cast<std::int64_t>(stamp);
        ++_figures.updates;
        _figures.latencies_us.push_back(latency);
        // The oldest update has the largest latency: stamps 400 and 900 received at 1000 give 600
        // and 100, and 600 is kept.
        if (latency > oldest_us) oldest_us = latency;
    }
}

}  // namespace tickwell::load
