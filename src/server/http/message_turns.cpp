#include "server/http/message_turns.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tickwell::server::http {

namespace asio = boost::asio;

MessageTurns::Waiter::Waiter(const asio::any_io_executor& executor)
    : signal(executor, asio::steady_timer::time_point::max()) {}

asio::awaitable<void> MessageTurns::take() {
    if (_taken) {
        const auto waiter = std::make_shared<Waiter>(_executor);
        _waiting.push_back(waiter);
        boost::system::error_code ignored;
        co_await waiter->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!waiter->handed) {
            // The caller's own cancellation: it leaves the line.
            _waiting.erase(std::find(_waiting.begin(), _waiting.end(), waiter));
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    _taken = true;
    _end_turn_later();
}

void MessageTurns::_end_turn_later() {
    // Runs once what was ready when the turn began has had its step.
    asio::post(_executor, [self = shared_from_this()] { self->_hand_over(); });
}

void MessageTurns::_hand_over() {
    _taken = false;
    if (_waiting.empty()) return;
    const auto next = _waiting.front();
    _waiting.pop_front();
    next->handed = true;
    _taken = true;  // kept for the next one until it runs
    next->signal.cancel();
}

}  // namespace tickwell::server::http
