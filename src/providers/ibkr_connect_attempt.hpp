#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>

namespace tickwell::providers {

// The outcome of the one connection attempt under way, awaited on the broker loop by every
// connect that arrives while it runs. Used on that loop only.
class ConnectAttempt {
public:
    explicit ConnectAttempt(boost::asio::any_io_executor executor);

    // Ends every wait, with the attempt's error (null for success).
    void finish(std::exception_ptr error);

    // Completes when the attempt has ended; throws its error. A cancelled waiter stops
    // waiting with operation_aborted and leaves the attempt alone.
    boost::asio::awaitable<void> outcome();

private:
    boost::asio::steady_timer timer_;
    bool finished_ = false;
    std::exception_ptr error_;
};

}  // namespace tickwell::providers
