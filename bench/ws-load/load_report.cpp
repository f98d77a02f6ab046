/*
 * Turns what the load clients measured into the text printed at the end of a run, and reads the
 * expected last sequence numbers from standard input. The run function in main.cpp calls
 * read_final_lines, stops the clients and then passes the map to load_report. That adds up the
 * clients' figures, has distribution summarise each list of times and final_check compare the
 * newest values with the map, and collects failures on the way. The last line of the text carries
 * the verdict.
 */
#include "load_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <sstream>

namespace tickwell::load {

namespace {

// "p50=… p99=… max=… n=…" of the values, nearest rank.
std::string distribution(std::vector<std::int64_t> values) {
    // The early return keeps the code below off an empty vector, where size() - 1 would wrap
    // round.
    if (values.empty()) return "n=0";
    std::sort(values.begin(), values.end());
    const auto rank = [&](double share) {
        // Adding 0.5 before the cast rounds to the nearest index. With 4 values the median sits at
        // 0.5 * 3 + 0.5 = 2, the third smallest, and p99 at 3.47, cut to 3, the largest.
        const auto at =
            static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
        return values[at];
    };
    return fmt::format("p50={} p99={} max={} n={}", rank(0.5), rank(0.99), values.back(),
                       values.size());
}

// Instruments the clients did not all receive at their final sequence number.
std::string final_check(const std::vector<std::unique_ptr<LoadClient>>& clients,
                        const FinalSeqs& finals, std::size_t& shortfalls) {
    std::size_t missing = 0;  // client and instrument pairs without any value
    std::size_t behind = 0;   // ... with an older value than the last one sent
    std::string example;
    for (std::size_t c = 0; c < clients.size(); ++c) {
        for (const auto& [index, seq] : finals) {
            // An index beyond the client's instruments reads as 0, the same as no value yet, so
            // the pair counts as missing and newest_seq is not asked for it.
            const double newest =
                index < clients[c]->instruments() ? clients[c]->newest_seq(index) : 0;
            if (newest == seq) continue;
            // The conditional yields the counter itself, so the increment lands on it: 0 against 7
            // adds to missing, 5 against 7 to behind.
            ++(newest == 0 ? missing : behind);
            // Only the first mismatch is shown, for instance client0:T0003:5/7 for 5 received and
            // 7 expected.
            if (example.empty()) {
                example = fmt::format(" first=client{}:T{:04}:{}/{}", c, index, newest, seq);
            }
        }
    }
    shortfalls = missing + behind;
    return fmt::format("final instruments={} clients={} missing={} behind={}{}", finals.size(),
                       clients.size(), missing, behind, example);
}

}  // namespace

FinalSeqs read_final_lines() {
    FinalSeqs finals;
    std::string line;
    while (std::getline(std::cin, line) && line != "end") {
        std::istringstream words(line);
        std::string tag;
        std::string symbol;
        double seq = 0;
        // Text after the sequence number, such as the stamp, stays unread. The size test ensures
        // that at least one character follows the T.
        if (!(words >> tag >> symbol >> seq) || tag != "final" || symbol.size() < 2 ||
            symbol[0] != 'T')
            continue;
        std::size_t index = 0;
        const auto [ptr, error] =
            std::from_chars(symbol.data() + 1, symbol.data() + symbol.size(), index);
        // The number must fill the rest of the symbol: T0012 gives 12, while T12x stops early and
        // is dropped, as is a number too large for size_t. A repeated instrument keeps the value
        // of its last line.
        if (error == std::errc() && ptr == symbol.data() + symbol.size()) finals[index] = seq;
    }
    return finals;
}

std::string load_report(const LoadOptions& options, double seconds,
                        const std::vector<std::unique_ptr<LoadClient>>& clients,
                        const FinalSeqs& finals) {
    ClientFigures total;
    for (const auto& client : clients) {
        const ClientFigures& f = client->figures();
        total.frames += f.frames;
        total.members += f.members;
        total.updates += f.updates;
        total.unreadable_frames += f.unreadable_frames;
        total.latencies_us.insert(total.latencies_us.end(), f.latencies_us.begin(),
                                  f.latencies_us.end());
        total.frame_oldest_us.insert(total.frame_oldest_us.end(), f.frame_oldest_us.begin(),
                                     f.frame_oldest_us.end());
        total.frame_gaps_us.insert(total.frame_gaps_us.end(), f.frame_gaps_us.begin(),
                                   f.frame_gaps_us.end());
    }
    const auto window_us = static_cast<std::int64_t>(options.window_ms * 1000);
    std::vector<std::int64_t> beyond;
    // Time within the window counts as 0, so early frames do not pull the figures below zero. With
    // a 50 ms window, 62000 gives 12000 and 40000 gives 0.
    for (const std::int64_t oldest : total.frame_oldest_us)
        beyond.push_back(std::max<std::int64_t>(0, oldest - window_us));
    // This count has to come before latencies_us is moved into distribution below. A latency equal
    // to the window is not late.
    const auto late = std::count_if(total.latencies_us.begin(), total.latencies_us.end(),
                                    [&](std::int64_t latency) { return latency > window_us; });
    // A run of zero length reports rates of 0 instead of dividing by zero.
    const double per_second = seconds > 0 ? 1.0 / seconds : 0;
    const double per_client = per_second / static_cast<double>(clients.size());

    std::string out;
    out +=
        fmt::format("run clients={} symbols={} subscriptions={} seconds={:.2f}\n", clients.size(),
                    options.symbols, options.share ? "shared" : "spread", seconds);
    out += fmt::format(
        "received frames_per_second={:.1f} members_per_second={:.0f} updates_per_second={:.0f} "
        "(all clients; per client {:.1f} frames, {:.0f} updates) unreadable_frames={}\n",
        static_cast<double>(total.frames) * per_second,
        static_cast<double>(total.members) * per_second,
        static_cast<double>(total.updates) * per_second,
        static_cast<double>(total.frames) * per_client,
        static_cast<double>(total.updates) * per_client, total.unreadable_frames);
    out += "latency_us " + distribution(std::move(total.latencies_us)) + "\n";
    out += "frame_oldest_latency_us " + distribution(total.frame_oldest_us) + "\n";
    out +=
        "beyond_window_us " + distribution(std::move(beyond)) +
        fmt::format(" (per frame: its oldest update's latency minus {} ms)\n", options.window_ms);
    out += "frame_gap_us " + distribution(std::move(total.frame_gaps_us)) +
           " (from one frame to the next at each client)\n";
    out += fmt::format("updates_later_than_window={} of {}\n", late, total.updates);

    std::vector<std::string> failures;
    if (total.unreadable_frames > 0) failures.emplace_back("unreadable frames");
    // One failed client settles the verdict, so the loop stops there and the report names just
    // that one.
    for (const auto& client : clients) {
        if (!client->failure().empty()) {
            failures.push_back("client failed: " + client->failure());
            break;
        }
    }
    // A skipped check is not a failure, so a run without final lines can still end in "result ok".
    if (finals.empty()) {
        out += "final not_checked (no final lines on standard input)\n";
    } else {
        std::size_t shortfalls = 0;
        out += final_check(clients, finals, shortfalls) + "\n";
        if (shortfalls > 0) failures.emplace_back("final values not delivered");
    }
    // The exit code in main.cpp depends on finding the words "result ok" here, so change both
    // together.
    out += failures.empty()
               ? std::string("result ok\n")
               : "result FAILED (" + fmt::format("{}", fmt::join(failures, "; ")) + ")\n";
    return out;
}

}  // namespace tickwell::load
