#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>

namespace tickwell::server::http {

// Large client messages take turns at their handling, all connections of one server together:
// the handling of one (parsing a frame of a megabyte takes milliseconds) starts only after
// everything that was ready when the one before started has had its step. So however many
// clients send large messages at once, an HTTP request or a small message waits for one of
// them at a time, not for all of them. A turn lasts until the end of the loop step in which it
// began, which holds the message's parse and whatever its handler does before it first waits.
// Server loop only.
class MessageTurns : public std::enable_shared_from_this<MessageTurns> {
public:
    explicit MessageTurns(boost::asio::any_io_executor executor) : _executor(std::move(executor)) {}

    // Returns when it is the caller's turn, which ends with the current loop step. Throws
    // operation_aborted when the caller is cancelled while it waits.
    boost::asio::awaitable<void> take();

private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor);
        boost::asio::steady_timer signal;  // cancelled when the turn is handed over
        bool handed = false;
    };

    // Ends the turn at the end of the current step: the next waiter, if any, is handed it.
    void _end_turn_later();
    void _hand_over();

    boost::asio::any_io_executor _executor;
    bool _taken = false;
    std::deque<std::shared_ptr<Waiter>> _waiting;
};

}  // namespace tickwell::server::http
