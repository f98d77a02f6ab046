/*
 * Turns the command line of the simulator into a SimOptions and holds the usage text.
 * parse_sim_options starts from the defaults of the struct and hands read_options a callback that
 * overwrites one field per recognised option, so an option left out keeps its default. Numeric
 * limits are given to the reading helpers along with the option name, while the account list is
 * checked here.
 */
#include "sim_options.hpp"

#include "cli_numbers.hpp"
#include "cli_options.hpp"
#include "common/errors.hpp"

#include <limits>
#include <string_view>

namespace tickwell::sim {

using bench::read_integer;
using bench::read_number;
using bench::read_options;

SimOptions parse_sim_options(const std::vector<std::string>& args) {
    SimOptions options;
    read_options(args, {}, [&options](const std::string& option, const std::string& value) {
        if (option == "--port") {
            // The range 0 to 65535 is what lets the cast to unsigned short keep the value
            // unchanged.
            options.port = static_cast<unsigned short>(read_integer(option, value, 0, 65535));
        } else if (option == "--stocks") {
            options.stocks = read_integer(option, value, 1, 100000);
        } else if (option == "--rate") {
            options.rate = read_number(option, value, 0, 1e7);
        } else if (option == "--batch-us") {
            // Zero is out of range because the driver thread sleeps one interval per round and
            // would spin without it.
            options.batch_interval =
                std::chrono::microseconds(read_integer(option, value, 50, 1000000));
        } else if (option == "--refusal-delay-ms") {
            options.refusal_delay =
                std::chrono::milliseconds(read_integer(option, value, 0, 60000));
        } else if (option == "--duration") {
            options.duration_seconds = read_number(option, value, 0, 1e6);
        } else if (option == "--accounts") {
            // The explicit length 2 keeps the NUL in the search set; built from the bare literal,
            // the view would end before it and be empty. "DU1, DU2" is refused for its space,
            // "DU1,DU2" passes.
            if (value.empty() ||
                value.find_first_of(std::string_view("\0 ", 2)) != std::string::npos) {
                throw InvalidArgumentError(
                    "--accounts takes a comma-separated list of account ids");
            }
            options.accounts = value;
        } else {
            // False tells read_options that the name is not one of ours.
            return false;
        }
        return true;
    });
    return options;
}

std::string sim_usage() {
    // The defaults in this text are typed by hand, so a change in SimOptions has to be repeated
    // here.
    return R"(usage: tws-sim [--port N] [--stocks N] [--rate R] [--batch-us US] [--duration S] [--accounts A,B]
               [--refusal-delay-ms MS]

A simulated TWS / IB Gateway on 127.0.0.1 for load tests and benchmarks.
  --port N       port to listen on (default 7496; 0 = any free port, printed at start)
  --stocks N     stocks T0000 ... in the instrument universe (default 1000)
  --rate R       updates per second of each subscribed instrument (default 10)
  --batch-us US  how often due updates are written, in microseconds (default 1000)
  --duration S   seconds until it stops by itself (default 600; 0 = until quit)
  --accounts L   managed accounts (default DU1000001,DU1000002)
  --refusal-delay-ms MS
                 refuse a symbol it does not know (error 200) MS milliseconds after its
                 request, written with the due updates (default 0: at once)

Control lines on standard input: pause, resume, drop, refuse, accept, mute <symbol>,
unmute <symbol>, status, final, quit.
)";
}

}  // namespace tickwell::sim
