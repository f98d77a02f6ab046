#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace tickwell::tws {

// The outcome of one request, set once by the code that sees the reply and awaited by one
// coroutine on the same loop. Cancelling the waiting coroutine ends its wait with
// operation_aborted.
template <class T>
class Completion {
public:
    explicit Completion(boost::asio::any_io_executor executor)
        : timer_(std::move(executor), boost::asio::steady_timer::time_point::max()) {}

    bool done() const noexcept { return done_; }

    void set_value(T value) {
        if (done_) return;
        value_.emplace(std::move(value));
        finish();
    }

    void set_error(std::exception_ptr error) {
        if (done_) return;
        error_ = std::move(error);
        finish();
    }

    boost::asio::awaitable<T> wait() {
        while (!done_) {
            boost::system::error_code ec;
            co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (done_) break;
            auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) {
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }
        if (error_) std::rethrow_exception(error_);
        co_return std::move(*value_);
    }

private:
    void finish() {
        done_ = true;
        timer_.cancel();
    }

    boost::asio::steady_timer timer_;
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
};

}  // namespace tickwell::tws
