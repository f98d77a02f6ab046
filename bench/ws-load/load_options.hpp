#pragma once

#include <string>
#include <vector>

namespace tickwell::load {

// What ws-load is told on its command line.
struct LoadOptions {
    unsigned short port = 5005;
    int clients = 10;
    int symbols = 1000;          // T0000 ... T<symbols-1>
    bool share = false;          // every client subscribes every symbol; else each takes a slice
    int symbols_per_frame = 10;  // symbols per subscribe frame
    double duration_seconds = 10.0;  // of the measurement, after the warm-up
    double warmup_limit_seconds = 300.0;
    double window_ms = 150.0;  // the server's batch interval
};

// Reads the options after the program name. Throws InvalidArgumentError with the reason for
// an unknown option or a value out of range.
LoadOptions parse_load_options(const std::vector<std::string>& args);

// The usage text of the program.
std::string load_usage();

}  // namespace tickwell::load
