#pragma once

#include "common/clock.hpp"
#include "common/log_limits.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tickwell::log {

// Bounds the log lines of one kind that clients can cause at will (one per request, per
// failed item, per connection). A second starts with the first line of the kind; at most
// `per_second` lines are logged in it, and the others are counted instead. When the second
// ends, `report` is given the count, once: by a timer on the event loop of the thread that
// had the first line over the bound, or, where that loop has no thread or no longer runs, just
// before the next line of the kind that is logged.
class LineRate {
public:
    using Report = std::function<void(std::uint64_t not_logged)>;

    LineRate(std::size_t per_second, Report report,
             std::shared_ptr<const Clock> clock = system_clock());

    // Whether a line of this kind may be logged now; false when it is over the bound, and then
    // it has been counted. Any thread.
    bool admit();

private:
    struct State;
    std::shared_ptr<State> _state;
};

class Logger;
enum class Level;

// The bound of limits::CLIENT_LINES_PER_SECOND on the lines of one kind that clients cause at
// will. Its report is one line on `logger` at `level` (Info or Warning): "<count> <kind>
// lines were not logged (more than 100 a second)".
LineRate client_lines(Logger& logger, Level level, std::string kind,
                      std::shared_ptr<const Clock> clock = system_clock());

}  // namespace tickwell::log
