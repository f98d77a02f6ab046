/*
 * Lets coroutines wait for one completion and then return or rethrow its error. The timer is set
 * to the far end of time and serves only as a wake-up signal: finish() stores the result before
 * cancelling it, so resumed waiters find it.
 */
#include "providers/shared_outcome.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace tickwell::providers {

namespace asio = boost::asio;

SharedOutcome::SharedOutcome(asio::any_io_executor executor)
    : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void SharedOutcome::finish(std::exception_ptr error) {
    finished_ = true;
    error_ = std::move(error);
    timer_.cancel();
}

asio::awaitable<void> SharedOutcome::outcome() {
    while (!finished_) {
        boost::system::error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (finished_) break;
        // Waking unfinished may mean this coroutine was cancelled; otherwise the loop waits again.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    if (error_) std::rethrow_exception(error_);
}

}  // namespace tickwell::providers
