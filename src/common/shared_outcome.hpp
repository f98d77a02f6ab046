#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>

namespace tickwell {

// The outcome of a piece of work under way on one loop (a connection attempt, the start of an
// instrument's streams, a task of the server), awaited by everyone who arrives while it runs.
// Used on that loop only.
class SharedOutcome {
public:
    explicit SharedOutcome(boost::asio::any_io_executor executor);

    // Ends every wait, with the work's error (null when it ended without one).
    void finish(std::exception_ptr error);

    // Completes when the work has ended; throws its error. A cancelled waiter stops waiting
    // with operation_aborted and leaves the work alone.
    boost::asio::awaitable<void> outcome();

private:
    boost::asio::steady_timer _timer;
    bool _finished = false;
    std::exception_ptr _error;
};

}  // namespace tickwell
