/*
 * Runs one TCP connection with two coroutines: a read loop started by start(), and a write loop
 * that send() spawns when needed and that ends when the queue is empty. They share the socket,
 * _closed and _write_error. A failed write does not report the end itself: it stores its text and
 * closes the socket, which wakes the reader, and the reader calls _end(). close() ends everything
 * silently, whereas _end() also tells the closed handler. The expected order is open(), then
 * start(), then send().
 */
#include "tws/tws_connection.hpp"

#include "common/errors.hpp"
#include "tws/limits.hpp"
#include "tws/logger.hpp"
#include "tws/message_builder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <chrono>

namespace tickwell::tws {

namespace asio = boost::asio;

namespace {

// Logs what ends a connection task unexpectedly; a task never lets an error escape.
void report_task_end(const std::exception_ptr& error) {
    // Cancellation is an ordinary way for a task to end, so it is not logged.
    if (error && !is_cancellation(error)) {
        logger().exception(error, "Connection task failed");
    }
}

}  // namespace

TwsConnection::TwsConnection(asio::any_io_executor executor, PacingOptions pacing,
                             std::chrono::steady_clock::duration time_limit)
    : _executor(executor),
      _socket(executor),
      _pace_timer(executor),
      _time_limit(time_limit),
      _write_limit(executor),
      _frame_limit(executor),
      _pacer(pacing) {}

asio::awaitable<void> TwsConnection::open(std::string host, int port, std::string greeting) {
    auto self = shared_from_this();
    asio::ip::tcp::resolver resolver(_executor);
    auto endpoints =
        co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    // close() may have run during the lookup. The socket was not open then, so closing it stopped
    // nothing, and connecting now would open it again behind the caller's back.
    if (_closed) throw boost::system::system_error(asio::error::operation_aborted);
    co_await asio::async_connect(_socket, endpoints, asio::use_awaitable);
    // The connect may already have succeeded when close() ran, so its success alone does not mean
    // the connection is still wanted.
    if (_closed) throw boost::system::system_error(asio::error::operation_aborted);
    boost::system::error_code ignored;
    // Both options are only tuning: the connection works without them, so a failure to set them is
    // ignored.
    _socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    _socket.set_option(asio::socket_base::keep_alive(true), ignored);
    co_await asio::async_write(_socket, asio::buffer(greeting), asio::use_awaitable);
}

void TwsConnection::start(FramesHandler on_frames, ClosedHandler on_closed) {
    _on_frames = std::move(on_frames);
    _on_closed = std::move(on_closed);
    asio::co_spawn(_executor, _read_loop(), report_task_end);
}

SendTicket TwsConnection::send(Lane lane, std::string_view payload, MessageKind kind,
                               WrittenHandler on_written) {
    if (_closed) return {};
    const SendTicket ticket = _queue.push(lane, frame(payload), kind, std::move(on_written));
    // The flag is set before the spawn, so a second send() cannot start another loop. Two loops
    // would interleave their bytes on the socket.
    if (!_writing) {
        _writing = true;
        asio::co_spawn(_executor, _write_loop(), report_task_end);
    }
    return ticket;
}

void TwsConnection::close() {
    if (_closed) return;
    _closed = true;
    _queue.clear();
    boost::system::error_code ignored;
    _socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    _socket.close(ignored);
    _pace_timer.cancel();
    _write_limit.cancel();
    _frame_limit.cancel();
    // Dropping the handlers releases what they captured and ensures that neither is called after
    // close().
    _on_frames = nullptr;
    _on_closed = nullptr;
}

void TwsConnection::_end(const std::string& reason) {
    if (_closed) return;
    // The handler is taken out first because close() clears it. It runs last, when the connection
    // is already closed, so it may safely start a new one.
    auto on_closed = std::move(_on_closed);
    close();
    if (on_closed) on_closed(reason);
}

asio::awaitable<void> TwsConnection::_read_loop() {
    auto self = shared_from_this();
    std::string reason;
    try {
        while (!_closed) {
            char* space = _reader.prepare(limits::READ_CHUNK_BYTES);
            const std::size_t n = co_await _socket.async_read_some(
                asio::buffer(space, limits::READ_CHUNK_BYTES), asio::use_awaitable);
            _reader.commit(n);
            _frames.clear();
            while (auto payload = _reader.next()) _frames.push_back(*payload);
            _watch_unfinished_frame(!_frames.empty());
            if (!_frames.empty() && _on_frames) {
                auto on_frames = _on_frames;  // the handler may close this connection
                on_frames(_frames);
            }
        }
    } catch (const boost::system::system_error& e) {
        // A write failure closes the socket, so the reader only sees an aborted read. The stored
        // text is the real cause and goes first.
        if (!_write_error.empty()) {
            reason = _write_error;
        } else if (e.code() == asio::error::eof) {
            reason = "TWS/IB Gateway closed the connection";
        } else {
            reason = e.code().message();
        }
    } catch (const ProtocolError& e) {
        reason = e.what();
    }
    // Does nothing when close() was what ended the loop.
    _end(reason);
}

void TwsConnection::_watch_unfinished_frame(bool frames_completed) {
    // More bytes of the same frame do not extend its limit. With a limit of 30 s, a frame begun at
    // 0 s and continued at 20 s still ends the connection at 30 s; only a read that completes a
    // frame starts the limit afresh for the next one.
    if (!_reader.in_frame()) {
        _frame_limit.cancel();
    } else if (frames_completed || !_frame_limit.armed()) {
        // The unfinished frame began in this read; the frame's own first byte starts its limit.
        _frame_limit.arm_after(_time_limit, [this] {
            auto self = shared_from_this();
            _end(fmt::format("TWS/IB Gateway left a message unfinished for {} s",
                             seconds(_time_limit)));
        });
    }
}

asio::awaitable<void> TwsConnection::_write_loop() {
    auto self = shared_from_this();
    try {
        while (!_queue.empty() && !_closed) {
            const auto now = std::chrono::steady_clock::now();
            const auto slot = _pacer.next_slot(now);
            // The message is chosen after the wait, not before it. Until then it can still be
            // withdrawn, and if the queue has become empty the loop simply ends.
            if (slot > now) {
                _pace_timer.expires_at(slot);
                co_await _pace_timer.async_wait(asio::use_awaitable);
                continue;
            }
            const SendQueue::Message message = _queue.pop();
            _pacer.record(now);
            if (message.on_written) message.on_written();
            // A peer that takes nothing more would hold every later message in the queue, their
            // time limits not yet started: the connection ends instead.
            _write_limit.arm_after(_time_limit, [this] {
                _write_error = fmt::format("TWS/IB Gateway took nothing that was sent for {} s",
                                           seconds(_time_limit));
                // The reader wakes and reports the end.
                boost::system::error_code ignored;
                // Only the socket is closed, not the whole connection: close() would set _closed
                // and drop the handler, and the end would never be reported.
                _socket.close(ignored);
            });
            co_await asio::async_write(_socket, asio::buffer(message.bytes), asio::use_awaitable);
            _write_limit.cancel();
        }
    } catch (const boost::system::system_error& e) {
        _write_limit.cancel();
        // When close() cancelled the wait or the write, there is nothing to report.
        if (!_closed) {
            // The reader is still waiting; closing the socket wakes it to report the end.
            if (_write_error.empty()) _write_error = e.code().message();
            boost::system::error_code ignored;
            _socket.close(ignored);
        }
    }
    _writing = false;
}

}  // namespace tickwell::tws
