#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tickwell::sim {

// What tws-sim is told on its command line.
struct SimOptions {
    unsigned short port = 7496;  // 0 takes an ephemeral port
    int stocks = 1000;           // stocks T0000 ... in the instrument universe
    double rate = 10.0;          // updates per second of each subscribed instrument
    std::chrono::microseconds batch_interval{1000};
    double duration_seconds = 600.0;  // 0 runs until told to quit
    std::string accounts = "DU1000001,DU1000002";
    std::chrono::milliseconds refusal_delay{0};  // before an unknown symbol is refused
};

// Reads the options after the program name. Throws InvalidArgumentError with the reason for
// an unknown option or a value out of range.
SimOptions parse_sim_options(const std::vector<std::string>& args);

// The usage text of the program, options and control commands.
std::string sim_usage();

}  // namespace tickwell::sim
