/*
 * Turns an operation's exception into a returned pointer, while cancellations keep propagating as
 * exceptions.
 */
#include "common/async_failure.hpp"

#include "common/errors.hpp"

namespace tickwell {

boost::asio::awaitable<std::exception_ptr> failure_of(boost::asio::awaitable<void> operation) {
    std::exception_ptr failure;
    try {
        co_await std::move(operation);
    } catch (...) {
        failure = current_failure();
    }
    co_return failure;
}

std::exception_ptr current_failure() {
    std::exception_ptr failure = std::current_exception();
    // The bare throw needs an exception in flight, hence the catch block.
    if (is_cancellation(failure)) throw;
    return failure;
}

}  // namespace tickwell
