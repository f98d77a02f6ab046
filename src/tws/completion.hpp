/*
 * Passes a single outcome from the code that handles a reply to a coroutine waiting for it. An
 * unending timer serves as the wake-up signal: wait() sleeps on it, and set_value() or set_error()
 * stores the outcome, sets the done flag and cancels the timer. No lock guards these fields, so
 * setting and waiting belong on one loop.
 */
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
        : _timer(std::move(executor), boost::asio::steady_timer::time_point::max()) {}

    bool done() const noexcept { return _done; }

    void set_value(T value) {
        // The first outcome wins: a later value or error is dropped.
        if (_done) return;
        _value.emplace(std::move(value));
        _finish();
    }

    void set_error(std::exception_ptr error) {
        if (_done) return;
        _error = std::move(error);
        _finish();
    }

    boost::asio::awaitable<T> wait() {
        // An outcome set before wait() is called skips the timer.
        while (!_done) {
            boost::system::error_code ec;
            co_await _timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            // Checked before cancellation, so a result that is already in is delivered rather than
            // discarded.
            if (_done) break;
            auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) {
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }
        if (_error) std::rethrow_exception(_error);
        // Moves the value out, so it can be fetched once.
        co_return std::move(*_value);
    }

private:
    void _finish() {
        _done = true;
        _timer.cancel();
    }

    boost::asio::steady_timer _timer;
    bool _done = false;
    std::optional<T> _value;
    std::exception_ptr _error;
};

}  // namespace tickwell::tws
