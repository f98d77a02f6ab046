#pragma once

// Beast side of a WebSocket connection; included only by the serving layer's sources.

#include "server/http/message_budget.hpp"
#include "server/http/websocket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>

namespace tickwell::server::http {

// Completion token of an awaited operation that reports its error in `error` instead of
// throwing it.
inline auto redirect(boost::system::error_code& error) {
    return boost::asio::redirect_error(boost::asio::use_awaitable, error);
}

struct WebSocketLimits {
    std::size_t max_message_bytes;
    // While a receive waits: without a frame from the peer for half of this, a ping goes
    // out; without any answer for the whole of it, the connection is closed. A connection
    // whose last frame is still being handled is not idle (its peer's answers are read
    // with the next frame). Zero: no limit.
    std::chrono::steady_clock::duration idle_timeout;
    // Each frame must be written in full within this time of being handed over.
    std::chrono::steady_clock::duration send_timeout;
    // Bytes that may wait in the send queue (frames and their entries); one frame more is
    // taken when the queue is empty.
    std::size_t max_queued_bytes;
    // Limit for the closing handshake, and for answering a handshake that was not accepted.
    std::chrono::steady_clock::duration close_timeout;
};

class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
public:
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    using Handshake = boost::beast::http::request<boost::beast::http::string_body>;

    Impl(boost::beast::tcp_stream stream, Handshake handshake, std::uint64_t id,
         WebSocketLimits limits, std::shared_ptr<MessageBudget> budget);

    std::uint64_t id() const noexcept { return _id; }

    boost::asio::awaitable<void> accept();
    boost::asio::awaitable<std::string> receive();
    boost::asio::awaitable<void> send(std::shared_ptr<const std::string> text);
    void queue(std::shared_ptr<const std::string> text);
    void on_send_failure(std::function<void()> handler);
    void close();

    // After the handler has returned: refuses a handshake that was never accepted, or
    // closes the connection, and waits until that has finished (within close_timeout).
    boost::asio::awaitable<void> finish();

private:
    // The outcome of a frame whose sender waits for it.
    struct SendWaiter {
        explicit SendWaiter(const boost::asio::any_io_executor& executor) : signal(executor) {}
        boost::asio::steady_timer signal;  // cancelled once the send has an outcome
        bool done = false;
        std::exception_ptr failure;
    };
    struct QueuedFrame {
        std::shared_ptr<const std::string> text;
        std::chrono::steady_clock::time_point deadline;
        std::shared_ptr<SendWaiter> waiter;  // null when nobody waits for this frame
        std::size_t cost() const noexcept { return text->size() + sizeof(QueuedFrame); }
    };

    // Puts a frame at the end of the queue and starts the writer; a frame that would take
    // the queue past its limit gives the connection up instead.
    void _enqueue(std::shared_ptr<const std::string> text, std::shared_ptr<SendWaiter> waiter);
    boost::asio::awaitable<void> _write_queue();
    boost::asio::awaitable<void> _close_handshake();
    static void _complete(SendWaiter& waiter, std::exception_ptr failure);
    // A frame was not sent: runs the failure handler, the first time only.
    void _send_failed();
    // Closes the socket at once; every pending operation ends.
    void _break_transport();
    std::exception_ptr _translate(const boost::system::error_code& error) const;
    // Turns the idle limit on while a receive waits, off while the frame is handled.
    void _set_idle_limit(bool on);

    Stream _ws;
    Handshake _handshake;
    std::uint64_t _id;
    WebSocketLimits _limits;
    bool _accepted = false;
    // An accept was tried: the upgrade request has had its answer (a refused one gets
    // Beast's 400 or 426), or the connection failed.
    bool _handshake_answered = false;
    bool _closing = false;
    bool _broken = false;
    bool _writing = false;
    bool _send_timed_out = false;
    std::uint64_t _write_generation = 0;
    bool _close_done = false;
    // The code of this side's close frame, and how long the closing handshake may take.
    boost::beast::websocket::close_code _close_code =
        boost::beast::websocket::close_code::going_away;
    std::chrono::steady_clock::duration _close_limit = _limits.close_timeout;
    std::deque<QueuedFrame> _queue;
    std::size_t _queued_bytes = 0;  // of the frames queued and the one being written
    std::function<void()> _on_send_failure;
    std::shared_ptr<MessageBudget> _budget;
    boost::asio::steady_timer _write_deadline;
    boost::asio::steady_timer _close_signal;
};

}  // namespace tickwell::server::http
