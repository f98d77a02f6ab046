#include "load_options.hpp"

#include "common/errors.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>

namespace tickwell::load {

namespace {

double read_number(std::string_view option, std::string_view text, double low, double high) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || ptr != end || !std::isfinite(value) || value < low || value > high) {
        throw InvalidArgumentError(
            fmt::format("{} takes a number from {} to {}, not '{}'", option, low, high, text));
    }
    return value;
}

int read_integer(std::string_view option, std::string_view text, int low, int high) {
    const double value = read_number(option, text, low, high);
    if (value != std::floor(value)) {
        throw InvalidArgumentError(fmt::format("{} takes a whole number, not '{}'", option, text));
    }
    return static_cast<int>(value);
}

}  // namespace

LoadOptions parse_load_options(const std::vector<std::string>& args) {
    LoadOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--share") {
            options.share = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            throw InvalidArgumentError(fmt::format("unknown option or missing value: '{}'", option));
        }
        const std::string& value = args[++i];
        if (option == "--port") {
            options.port = static_cast<unsigned short>(read_integer(option, value, 1, 65535));
        } else if (option == "--clients") {
            options.clients = read_integer(option, value, 1, 1000);
        } else if (option == "--symbols") {
            options.symbols = read_integer(option, value, 1, 10000);
        } else if (option == "--per-frame") {
            options.symbols_per_frame = read_integer(option, value, 1, 10000);
        } else if (option == "--duration") {
            options.duration_seconds = read_number(option, value, 0.1, 1e5);
        } else if (option == "--warmup-limit") {
            options.warmup_limit_seconds = read_number(option, value, 1, 1e5);
        } else if (option == "--window-ms") {
            options.window_ms = read_number(option, value, 0, 1e5);
        } else {
            throw InvalidArgumentError(fmt::format("unknown option '{}'", option));
        }
    }
    return options;
}

std::string load_usage() {
    return R"(usage: ws-load [--port N] [--clients N] [--symbols N] [--share] [--per-frame N]
               [--duration S] [--warmup-limit S] [--window-ms MS]

WebSocket load client for Tickwell's /stream on 127.0.0.1, fed by tws-sim.
  --port N          the server's port (default 5005)
  --clients N       WebSocket clients, one thread each (default 10)
  --symbols N       instruments T0000 ... T<N-1> (default 1000)
  --share           every client subscribes every instrument (default: each takes a slice)
  --per-frame N     symbols per subscribe frame (default 10)
  --duration S      seconds measured once every instrument streams (default 10)
  --warmup-limit S  longest wait for every instrument to stream (default 300)
  --window-ms MS    the server's batch interval (default 150)

Standard output: "ready", then "measured" when the measurement ends. Standard input then
gives tws-sim's "final <symbol> <seq> <stamp>" lines up to "end" (or the end of input), and
ws-load prints its figures and compares each client's newest value with them.
)";
}

}  // namespace tickwell::load
