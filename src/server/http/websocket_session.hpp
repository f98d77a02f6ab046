#pragma once

// Beast side of a WebSocket connection; included only by the serving layer's sources.

#include "common/deadline.hpp"
#include "server/http/client_memory_budget.hpp"
#include "server/http/message_turns.hpp"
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
#include <optional>
#include <string>

namespace tickwell::server::http {

// Completion token of an awaited operation that reports its error in `error` instead of
// throwing it.
inline auto redirect(boost::system::error_code& error) {
    return boost::asio::redirect_error(boost::asio::use_awaitable, error);
}

struct WebSocketLimits {
    // One message; also the bytes of the messages read ahead of the handler, together with
    // the one being read.
    std::size_t max_message_bytes;
    // The most that one read adds to a message.
    std::size_t read_chunk_bytes;
    // How many times its size a message counts in the budget while it is handled.
    std::size_t handling_weight;
    // A message longer than this takes turns with the other large messages before its
    // handling starts.
    std::size_t large_message_bytes;
    // While a read is pending: without a frame from the peer for half of this, a ping goes
    // out; without any answer for the whole of it, the connection is closed. A read is
    // pending all along, except while the messages read ahead fill their bound (the peer's
    // answers are then read later, so the limit is off). Zero: no limit.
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

    // `cancel_handler` cancels the handler; it runs at most once, on the server loop, when
    // the connection starts closing or ends, unless the handler closed it itself.
    Impl(boost::beast::tcp_stream stream, Handshake handshake, std::uint64_t id,
         WebSocketLimits limits, std::shared_ptr<ClientMemoryBudget> budget,
         std::shared_ptr<MessageTurns> turns, std::function<void()> cancel_handler);

    std::uint64_t id() const noexcept { return _id; }

    boost::asio::awaitable<void> accept();
    boost::asio::awaitable<std::string> receive();
    void ensure_open() const;
    boost::asio::awaitable<void> send(std::shared_ptr<const std::string> text);
    void queue(std::shared_ptr<const std::string> text);
    void on_lost(std::function<void()> handler);
    // This side closes the connection (the server stops, say): the handler is cancelled.
    void close();
    // The handler closes the connection; it is not cancelled, and its later calls throw
    // ConnectionClosed.
    void close_from_handler(WebSocket::CloseCode code, std::string_view reason);
    void close_from_handler();

    // Once the handler has returned: it is cancelled no more.
    void handler_returned();
    // Why this side ended the connection, when its client's doing (a message over a bound,
    // a frame that it did not read in time): the text of the failure, or nothing.
    std::optional<std::string> ended_for() const;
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
        ClientMemoryBudget::Share share;     // given back before the text is let go
        std::size_t cost() const noexcept { return text->size() + sizeof(QueuedFrame); }
    };
    struct Message {
        std::string text;
        ClientMemoryBudget::Share share;
    };
    // Wakes the one coroutine that waits for a change of the connection's state.
    class Wakeup {
    public:
        explicit Wakeup(const boost::asio::any_io_executor& executor);
        void raise();
        // Returns once raised; throws operation_aborted when the waiter's own cancellation
        // comes first.
        boost::asio::awaitable<void> wait();

    private:
        boost::asio::steady_timer _timer;
        bool _raised = false;
    };

    // Reads message after message into the inbox, from the accepted handshake to the end of
    // the connection.
    boost::asio::awaitable<void> _read_ahead();
    // Waits while the messages read ahead and the one being read (`partial` bytes so far)
    // fill their bound; false once the connection is closing or has ended.
    boost::asio::awaitable<bool> _room_to_read(std::size_t partial);
    // Makes a hold of a message in the budget, `attempt`, and tries again each time `wakeup`
    // is raised while the room it needs is still held by connections told to close. Whether
    // it was taken; false also once the connection is closing.
    boost::asio::awaitable<bool> _hold(std::function<ClientMemoryBudget::Room()> attempt,
                                       Wakeup& wakeup);
    // Puts a frame at the end of the queue and starts the writer; a frame that would take
    // the queue past its bound, or the clients past the budget, gives the connection up
    // instead.
    void _enqueue(std::shared_ptr<const std::string> text, std::shared_ptr<SendWaiter> waiter);
    boost::asio::awaitable<void> _write_queue();
    boost::asio::awaitable<void> _close_handshake();
    static void _complete(SendWaiter& waiter, std::exception_ptr failure);
    // Closes the connection with 1009 and `why`, without waiting for the peer's answer: its
    // message is over the size bound or would pass the budget, or the budget is full and it is
    // judged by the most.
    void _close_too_big(std::string_view why);
    // Starts the closing handshake, with the close frame's code and reason unless one was
    // given before.
    void _close(WebSocket::CloseCode code, std::string_view reason);
    // The code and reason of this side's close frame, unless one was given before.
    void _give_close_reason(WebSocket::CloseCode code, std::string_view reason);
    // Frames can no longer reach the peer: runs the lost handler, the first time only.
    void _lost();
    // This side ends the connection, or the connection has ended: the handler is cancelled,
    // unless it closed the connection itself.
    void _cancel_handler_once();
    // The connection has ended for `why`.
    void _end(std::exception_ptr why);
    // Closes the socket at once; every pending operation ends, and so does the connection.
    void _break_transport();
    // Drops the messages read ahead and wakes the reader and the receiver.
    void _stop_reading();
    bool _open() const noexcept { return _accepted && !_closing && !_broken; }
    // What the handler's call throws when the connection is closing or has ended: the
    // cancellation once the handler has been cancelled, otherwise ConnectionClosed.
    std::exception_ptr _closed(const char* what) const;
    // Once the handler has been cancelled, every failure of its calls is the cancellation:
    // it then runs its clean-up as at any cancellation.
    std::exception_ptr _for_handler(std::exception_ptr failure) const;
    std::exception_ptr _translate(const boost::system::error_code& error) const;
    // Turns the idle limit on while a read is pending, off while the reader waits for room.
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
    bool _close_done = false;
    bool _handler_closed = false;     // the handler closed the connection itself
    bool _handler_cancelled = false;  // the handler has been cancelled
    // This side's close frame (none until a reason is given: then "going away"), and how long
    // the closing handshake may take.
    boost::beast::websocket::close_reason _close_reason;
    std::chrono::steady_clock::duration _close_limit = _limits.close_timeout;
    std::deque<QueuedFrame> _queue;
    std::size_t _queued_bytes = 0;  // of the frames queued and the one being written
    std::function<void()> _on_lost;
    std::function<void()> _cancel_handler;
    std::shared_ptr<ClientMemoryBudget::Holder> _holder;
    std::shared_ptr<MessageTurns> _turns;
    // Messages read ahead of the handler, in the order they came, and their bytes.
    std::deque<Message> _inbox;
    std::size_t _inbox_bytes = 0;
    // The message that the handler works on, until it asks for the next one or returns.
    std::optional<ClientMemoryBudget::Share> _handled;
    // Why the connection ended, and why receive() fails after the messages read before the
    // failure (the reader has stopped on a message that is not text).
    std::exception_ptr _end_failure;
    std::exception_ptr _read_failure;
    Wakeup _message_arrived;
    Wakeup _room_made;         // for the reader: room in the inbox or the budget
    Wakeup _budget_room;       // for receive(): room in the budget
    Deadline _write_deadline;  // of the frame being written
    boost::asio::steady_timer _close_signal;
};

}  // namespace tickwell::server::http
