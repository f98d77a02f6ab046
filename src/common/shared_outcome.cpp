/*
 * Lets several coroutines wait for one result by parking them on a timer that does not expire by
 * itself; finish stores the result and cancels the timer to wake them. Coroutines that arrive
 * after finish skip the wait.
 */
#include "common/shared_outcome.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace tickwell {

namespace asio = boost::asio;

SharedOutcome::SharedOutcome(asio::any_io_executor executor)
    : _timer(std::move(executor), asio::steady_timer::time_point::max()) {}

void SharedOutcome::finish(std::exception_ptr error) {
    _finished = true;
    _error = std::move(error);
    _timer.cancel();
}

asio::awaitable<void> SharedOutcome::outcome() {
    while (!_finished) {
        boost::system::error_code ignored;
        co_await _timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // finish and a waiter's own cancellation both end the wait with an error that is ignored,
        // so the flag is tested first: a finished outcome wins over a cancellation.
        if (_finished) break;
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    if (_error) std::rethrow_exception(_error);
}

}  // namespace tickwell
