// ws-load: WebSocket load client for Tickwell's /stream (see bench/README.md).
#include "cli_program.hpp"
#include "load_client.hpp"
#include "load_options.hpp"
#include "load_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tickwell::load;
using tickwell::bench::print_line;
using Clock = std::chrono::steady_clock;

// The steady clock keeps the measured time unaffected by changes to the system's wall clock.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The symbols of each client: all of them when shared, else every clients-th one.
std::vector<std::vector<std::string>> subscriptions(const LoadOptions& options) {
    std::vector<std::vector<std::string>> lists(static_cast<std::size_t>(options.clients));
    for (int i = 0; i < options.symbols; ++i) {
        // The number is padded to at least four digits, so 12 becomes T0012; read_final_lines
        // turns such a symbol back into its number.
        const std::string symbol = fmt::format("T{:04}", i);
        if (options.share) {
            for (auto& list : lists) list.push_back(symbol);
        } else {
            // Deals the symbols out in turn: with 5 symbols and 2 clients, client 0 gets T0000,
            // T0002 and T0004, and client 1 gets T0001 and T0003. Clients beyond the number of
            // symbols get an empty list.
            lists[static_cast<std::size_t>(i % options.clients)].push_back(symbol);
        }
    }
    return lists;
}

// Waits until every client has seen every instrument stream; the first failure otherwise.
std::string warm_up(const LoadOptions& options,
                    const std::vector<std::unique_ptr<LoadClient>>& clients) {
    const auto start = Clock::now();
    auto next_note = start + std::chrono::seconds(5);
    for (;;) {
        // Starts at the target and drops to the slowest client's count, so a single client that
        // lags keeps the whole run waiting.
        std::size_t fewest = static_cast<std::size_t>(options.symbols);
        for (const auto& client : clients) {
            if (!client->failure().empty()) return "client failed: " + client->failure();
            fewest = std::min(fewest, client->streaming());
        }
        if (fewest == static_cast<std::size_t>(options.symbols)) return {};
        // Tested after the success check, so a warm-up that completes just as the limit passes
        // still counts.
        if (seconds_since(start) > options.warmup_limit_seconds) {
            return fmt::format("only {} of {} instruments streaming after {:.0f} s", fewest,
                               options.symbols, options.warmup_limit_seconds);
        }
        if (Clock::now() >= next_note) {
            print_line(fmt::format("warming streaming={} of {} seconds={:.0f}", fewest,
                                   options.symbols, seconds_since(start)));
            next_note += std::chrono::seconds(5);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int run(const LoadOptions& options) {
    // Declared before the clients, so it is destroyed after them.
    std::atomic<Phase> phase{Phase::WarmingUp};
    std::vector<std::unique_ptr<LoadClient>> clients;
    for (auto& list : subscriptions(options)) {
        clients.push_back(std::make_unique<LoadClient>(options, std::move(list), phase));
    }
    const auto started = Clock::now();
    for (auto& client : clients) client->start();

    const std::string failure = warm_up(options, clients);
    if (!failure.empty()) {
        // A failed warm-up ends here, before standard input is read or a report is made.
        print_line("error " + failure);
        for (auto& client : clients) client->stop();
        return 1;
    }
    print_line(fmt::format("ready seconds={:.1f}", seconds_since(started)));
    const auto measure_start = Clock::now();
    phase = Phase::Measuring;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.duration_seconds));
    phase = Phase::Done;
    // The rates use the time that really passed, because sleep_for may last longer than asked.
    const double seconds = seconds_since(measure_start);
    print_line(fmt::format("measured seconds={:.2f}", seconds));

    // Blocks until "end" or the end of input. The "measured" line is printed first, so a program
    // driving this one can wait for it before it sends the final lines.
    const FinalSeqs finals = read_final_lines();
    // The batch that carries the last values may still be on its way.
    std::this_thread::sleep_for(std::chrono::duration<double>(2 * options.window_ms / 1000.0));
    // Stopping any earlier could cut off the last values and make final_check count them as
    // shortfalls. The wait above is two batch windows, for example 0.1 s for a window of 50 ms.
    for (auto& client : clients) client->stop();
    const std::string report = load_report(options, seconds, clients, finals);
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
    // The verdict is read back from the report text: "result ok" gives 0, and a failed run gives
    // 1, as a failed warm-up does.
    return report.find("result ok") != std::string::npos ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    return tickwell::bench::run_program("ws-load", argc, argv, load_usage, parse_load_options, run);
}
