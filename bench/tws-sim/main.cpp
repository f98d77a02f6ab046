// tws-sim: a simulated TWS / IB Gateway for load tests and benchmarks (see bench/README.md).
#include "cli_program.hpp"
#include "sim_options.hpp"
#include "simulator.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using tickwell::bench::print_line;
using tickwell::sim::Simulator;

std::string status_line(const Simulator& sim) {
    const auto s = sim.stats();
    return fmt::format("status connections={} subscriptions={} updates={} bytes={} lagged={}",
                       s.connections, s.subscriptions, s.updates, s.bytes, s.lagged);
}

// Prints one line for each instrument that got at least one update: its label, last sequence
// number and last stamp.
void print_finals(const Simulator& sim) {
    for (const auto& value : sim.final_values()) {
        print_line(fmt::format("final {} {} {}", value.label, value.seq, value.stamp_micros));
    }
}

// Runs one control line; false for quit.
bool run_command(Simulator& sim, const std::string& command) {
    if (command == "pause") {
        sim.pause();
    } else if (command == "resume") {
        sim.resume();
    } else if (command == "drop") {
        sim.drop();
    } else if (command == "refuse") {
        sim.refuse();
    } else if (command == "accept") {
        sim.accept();
    } else if (command.starts_with("mute ")) {
        // The rest of the line after the prefix is the argument, spaces included. A bare "mute"
        // does not match and is reported as unknown.
        sim.mute(command.substr(std::string_view("mute ").size()));
    } else if (command.starts_with("unmute ")) {
        sim.unmute(command.substr(std::string_view("unmute ").size()));
    } else if (command == "status") {
        // The status line is itself the answer, so this returns before the "ok" below.
        print_line(status_line(sim));
        return true;
    } else if (command == "final") {
        // The "ok final" that follows tells the reader that the list is complete.
        print_finals(sim);
    } else if (command == "quit") {
        return false;
    } else if (!command.empty()) {
        print_line(fmt::format("error unknown command '{}'", command));
        return true;
    }
    // An empty line gets no answer at all.
    if (!command.empty()) print_line("ok " + command);
    return true;
}

void print_summary(const Simulator& sim, double seconds) {
    print_finals(sim);
    const auto s = sim.stats();
    // Each update is sent as a price and a size message, hence twice the updates as tick messages.
    print_line(
        fmt::format("summary seconds={:.3f} updates={} tick_messages={} bytes={} lagged={} "
                    "updates_per_second={:.0f}",
                    seconds, s.updates, 2 * s.updates, s.bytes, s.lagged,
                    seconds > 0 ? static_cast<double>(s.updates) / seconds : 0.0));
}

int run(const tickwell::sim::SimOptions& options) {
    namespace asio = boost::asio;
    // Runs on the main thread and carries the control side: signals, the time limit and the
    // commands.
    asio::io_context control;
    Simulator sim(options, print_line);
    const auto started = std::chrono::steady_clock::now();
    print_line(fmt::format("listening 127.0.0.1 {}", sim.port()));

    asio::signal_set signals(control, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { control.stop(); });
    asio::steady_timer deadline(control);
    // Zero or less means no time limit; the run then lasts until a signal or "quit".
    if (options.duration_seconds > 0) {
        deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.duration_seconds)));
        deadline.async_wait([&](const boost::system::error_code& error) {
            if (!error) control.stop();
        });
    }
    // Standard input may never end (a terminal) or end at once (CI): the reader is detached
    // and the process ends with _Exit, so a blocked read never holds it up.
    std::thread([&control, &sim] {
        // The thread uses control and sim, which are locals of run, by reference. That holds only
        // because run never returns normally: it leaves through _Exit while both still exist.
        std::string line;
        while (std::getline(std::cin, line)) {
            // Posting makes commands run one after another on the main thread. The line is copied
            // because the reader overwrites it with the next one.
            asio::post(control, [&control, &sim, line] {
                if (!run_command(sim, line)) control.stop();
            });
        }
    }).detach();

    // The pending signal wait keeps this from running out of work, so it lasts until something
    // calls stop. Commands still queued behind a "quit" are not run.
    control.run();
    print_summary(
        sim, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::fflush(stdout);
    // Ends the process without running destructors, so output has to be flushed before.
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    return tickwell::bench::run_program("tws-sim", argc, argv, tickwell::sim::sim_usage,
                                        tickwell::sim::parse_sim_options, run);
}
