#pragma once

#include "common/deadline.hpp"
#include "tws/frame_reader.hpp"
#include "tws/pacer.hpp"
#include "tws/send_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tickwell::tws {

// The socket of one connection to TWS / IB Gateway: it opens the TCP connection, cuts what
// arrives into frames and sends queued messages at the paced rate, lanes in turn. Everything runs
// on the executor given at construction. Hold it by shared_ptr; its coroutines keep it alive.
class TwsConnection : public std::enable_shared_from_this<TwsConnection> {
public:
    // The complete frames of one read, in order; the views end when the handler returns.
    using FramesHandler = std::function<void(const std::vector<std::string_view>& payloads)>;
    // The connection ended by itself (end of stream, socket or protocol error).
    using ClosedHandler = std::function<void(const std::string& reason)>;

    // `time_limit` bounds what the peer may leave unfinished: a message whose write has not
    // completed that long after it began (the peer takes nothing any more), and a frame whose
    // first byte came that long ago and whose last has not (the peer stopped in the middle of a
    // message), end the connection.
    TwsConnection(boost::asio::any_io_executor executor, PacingOptions pacing,
                  std::chrono::steady_clock::duration time_limit);

    // Connects to host:port and writes `greeting` (the handshake bytes), unpaced.
    boost::asio::awaitable<void> open(std::string host, int port, std::string greeting);

    // Starts reading. `on_closed` is called once when the connection ends by itself, never
    // after close().
    void start(FramesHandler on_frames, ClosedHandler on_closed);

    // Queues one message payload at the end of its lane. The lanes with something queued take
    // turns, one message each (SendQueue); never more leave than the pacing allows.
    // `on_written` is called when the message leaves the queue and is written to the socket;
    // never for a message that is taken back or that the closing of the connection drops.
    // Ignored once the connection is closed (the empty ticket).
    SendTicket send(Lane lane, std::string_view payload, MessageKind kind,
                    WrittenHandler on_written = nullptr);
    // Takes a queued message back before it is sent; false when it has left already.
    bool withdraw(const SendTicket& ticket) { return _queue.withdraw(ticket); }
    // How many requests of `lane` wait to be sent.
    std::size_t queued_requests(Lane lane) const { return _queue.requests(lane); }

    // Closes the socket at once; queued messages are dropped. Idempotent.
    void close();

private:
    boost::asio::awaitable<void> _read_loop();
    boost::asio::awaitable<void> _write_loop();
    void _end(const std::string& reason);
    // After a read: a frame begun in it is given the time limit to finish.
    void _watch_unfinished_frame(bool frames_completed);

    boost::asio::any_io_executor _executor;
    boost::asio::ip::tcp::socket _socket;
    boost::asio::steady_timer _pace_timer;
    const std::chrono::steady_clock::duration _time_limit;
    Deadline _write_limit;
    Deadline _frame_limit;
    Pacer _pacer;
    FrameReader _reader;
    std::vector<std::string_view> _frames;
    SendQueue _queue;  // framed messages
    bool _writing = false;
    bool _closed = false;
    std::string _write_error;
    FramesHandler _on_frames;
    ClosedHandler _on_closed;
};

}  // namespace tickwell::tws
