#pragma once

#include "frame_scanner.hpp"
#include "load_options.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tickwell::load {

// Where the run stands; the clients record figures only while it is Measuring.
enum class Phase { WarmingUp, Measuring, Done };

// What one client saw while the phase was Measuring.
struct ClientFigures {
    std::uint64_t frames = 0;
    std::uint64_t members = 0;  // symbol members of all frames
    std::uint64_t updates = 0;  // stamped updates not seen before
    std::uint64_t unreadable_frames = 0;
    // Receipt time minus send time of each new update, in microseconds.
    std::vector<std::int64_t> latencies_us;
    // Per frame with new updates, the latency of its oldest one.
    std::vector<std::int64_t> frame_oldest_us;
    // Time from each frame's receipt to the next one's.
    std::vector<std::int64_t> frame_gaps_us;
};

// One WebSocket client on a thread of its own: it connects to /stream, subscribes its
// symbols (a few per frame) and reads every frame as it comes, noting per instrument of the
// T0000... universe the newest sequence number and the send time of each side.
class LoadClient {
public:
    LoadClient(const LoadOptions& options, std::vector<std::string> subscriptions,
               const std::atomic<Phase>& phase);
    ~LoadClient();
    LoadClient(const LoadClient&) = delete;
    LoadClient& operator=(const LoadClient&) = delete;

    void start();
    // Closes the socket under the reading thread and waits for it.
    void stop();

    // Instruments of the universe seen with a sequence number so far; any thread.
    std::size_t streaming() const { return _streaming.load(); }
    // The failure that ended the client, or empty; any thread.
    std::string failure() const;

    // After stop():
    const ClientFigures& figures() const { return _figures; }
    std::size_t instruments() const { return _symbols.size(); }
    // The highest sequence number received for instrument `index`, 0 when none.
    double newest_seq(std::size_t index) const { return _symbols[index].seq; }

private:
    struct SymbolState {
        double seq = 0;
        std::array<double, StampedQuote::kSides> stamp_micros{
            StampedQuote::nan(), StampedQuote::nan(), StampedQuote::nan()};
    };

    void _run();
    void _on_frame(std::string_view text, std::int64_t received_us);
    void on_quote(std::string_view symbol, const StampedQuote& quote, std::int64_t received_us,
                  bool measuring, std::int64_t& oldest_us);

    const LoadOptions& _options;
    const std::vector<std::string> _subscriptions;
    const std::atomic<Phase>& _phase;
    std::vector<SymbolState> _symbols;
    ClientFigures _figures;
    std::int64_t _last_frame_us = 0;
    std::atomic<std::size_t> _streaming{0};
    std::atomic<int> _socket{-1};
    std::atomic<bool> _stopping{false};
    mutable std::mutex _failure_mutex;
    std::string _failure;
    std::thread _thread;
};

}  // namespace tickwell::load
