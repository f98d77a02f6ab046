/*
 * Turns the command line into a LoadOptions and supplies the usage text. parse_load_options starts
 * from the struct's defaults and gives read_options two callbacks, one for flags and one for
 * options with a value, which write into the same local object. Options that are not given keep
 * their defaults.
 */
#include "load_options.hpp"

#include "cli_numbers.hpp"
#include "cli_options.hpp"
#include "server/limits.hpp"

#include <fmt/format.h>

namespace tickwell::load {

using bench::read_integer;
using bench::read_number;
using bench::read_options;

LoadOptions parse_load_options(const std::vector<std::string>& args) {
    LoadOptions options;
    // Handles the options that stand alone. False means that the option is not a flag, which
    // leaves it to the callback for options with a value.
    const auto take_flag = [&options](const std::string& option) {
        if (option != "--share") return false;
        options.share = true;
        return true;
    };
    read_options(args, take_flag, [&options](const std::string& option, const std::string& value) {
        if (option == "--port") {
            // The range 1 to 65535 makes the narrowing cast lossless.
            options.port = static_cast<unsigned short>(read_integer(option, value, 1, 65535));
        } else if (option == "--clients") {
            options.clients = read_integer(option, value, 1, 1000);
        } else if (option == "--symbols") {
            // The server refuses instruments beyond its cap, which would then never stream.
            options.symbols =
                read_integer(option, value, 1, static_cast<int>(server::limits::MAX_INSTRUMENTS));
        } else if (option == "--per-frame") {
            // The lower bound of 1 matters: subscribe_frames takes a remainder by this number.
            options.symbols_per_frame = read_integer(option, value, 1, 10000);
        } else if (option == "--duration") {
            options.duration_seconds = read_number(option, value, 0.1, 1e5);
        } else if (option == "--warmup-limit") {
            options.warmup_limit_seconds = read_number(option, value, 1, 1e5);
        } else if (option == "--window-ms") {
            options.window_ms = read_number(option, value, 0, 1e5);
        } else {
            // Reports the name as unknown; a new option needs a branch above this one as well as a
            // line in the usage text.
            return false;
        }
        return true;
    });
    return options;
}

std::string load_usage() {
    // Only the instrument cap is filled in by the format call. The defaults in the text are typed
    // by hand and have to be changed together with the initialisers in LoadOptions. A literal
    // brace added to this text would have to be doubled, as fmt reads single ones as placeholders.
    return fmt::format(
        R"(usage: ws-load [--port N] [--clients N] [--symbols N] [--share] [--per-frame N]
               [--duration S] [--warmup-limit S] [--window-ms MS]

WebSocket load client for Tickwell's /stream on 127.0.0.1, fed by tws-sim.
  --port N          the server's port (default 5005)
  --clients N       WebSocket clients, one thread each (default 10)
  --symbols N       instruments T0000 ... T<N-1> (default 1000; at most {}, the number of
                    instruments that the server holds for all its clients together)
  --share           every client subscribes every instrument (default: each takes a slice)
  --per-frame N     symbols per subscribe frame (default 10)
  --duration S      seconds measured once every instrument streams (default 10)
  --warmup-limit S  longest wait for every instrument to stream (default 300)
  --window-ms MS    the server's batch interval (default 150)

Standard output: "ready", then "measured" when the measurement ends. Standard input then
gives tws-sim's "final <symbol> <seq> <stamp>" lines up to "end" (or the end of input), and
ws-load prints its figures and compares each client's newest value with them.
)",
        server::limits::MAX_INSTRUMENTS);
}

}  // namespace tickwell::load
