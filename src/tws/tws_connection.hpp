#pragma once

#include "tws/frame_reader.hpp"
#include "tws/pacer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tickwell::tws {

// The socket of one connection to TWS / IB Gateway: it opens the TCP connection, cuts what
// arrives into frames and sends queued messages in order at the paced rate. Everything runs on
// the executor given at construction. Hold it by shared_ptr; its coroutines keep it alive.
class TwsConnection : public std::enable_shared_from_this<TwsConnection> {
public:
    // The complete frames of one read, in order; the views end when the handler returns.
    using FramesHandler = std::function<void(const std::vector<std::string_view>& payloads)>;
    // The connection ended by itself (end of stream, socket or protocol error).
    using ClosedHandler = std::function<void(const std::string& reason)>;
    // A queued message left the queue for the socket.
    using WrittenHandler = std::function<void()>;

    // A message whose write has not completed `write_timeout` after it began ends the
    // connection (the peer takes nothing any more).
    TwsConnection(boost::asio::any_io_executor executor, PacingOptions pacing,
                  std::chrono::steady_clock::duration write_timeout);

    // Connects to host:port and writes `greeting` (the handshake bytes), unpaced.
    boost::asio::awaitable<void> open(std::string host, int port, std::string greeting);

    // Starts reading. `on_closed` is called once when the connection ends by itself, never
    // after close().
    void start(FramesHandler on_frames, ClosedHandler on_closed);

    // Queues one message payload; messages leave in order, never more than the pacing allows.
    // `on_written` is called when the message leaves the queue and is written to the socket;
    // never for a message that the closing of the connection drops. Ignored once the
    // connection is closed.
    void send(std::string_view payload, WrittenHandler on_written = nullptr);

    // Closes the socket at once; queued messages are dropped. Idempotent.
    void close();

private:
    struct Queued {
        std::string bytes;  // framed
        WrittenHandler on_written;
    };

    boost::asio::awaitable<void> _read_loop();
    boost::asio::awaitable<void> _write_loop();
    void _end(const std::string& reason);

    boost::asio::any_io_executor _executor;
    boost::asio::ip::tcp::socket _socket;
    boost::asio::steady_timer _pace_timer;
    boost::asio::steady_timer _write_deadline;
    const std::chrono::steady_clock::duration _write_timeout;
    Pacer _pacer;
    FrameReader _reader;
    std::vector<std::string_view> _frames;
    std::deque<Queued> _queue;
    bool _writing = false;
    bool _closed = false;
    std::string _write_error;
    FramesHandler _on_frames;
    ClosedHandler _on_closed;
};

}  // namespace tickwell::tws
