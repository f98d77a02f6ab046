#include "server/http/websocket_session.hpp"

#include "common/standard_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <utility>

namespace tickwell::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// Completion of the connection's own background tasks, which catch their failures.
void report_task_end(std::exception_ptr error) {
    if (error) {
        standard_error::print("tickwell http: websocket task failed: {}\n",
                              describe_exception(error));
    }
}

// The most that a receive adds to its message at a time, so that the memory a message holds
// follows what has arrived, not what a frame header announces.
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

bool means_closed(const error_code& error) {
    return error == websocket::error::closed || error == asio::error::eof ||
           error == asio::error::connection_reset || error == asio::error::connection_aborted ||
           error == asio::error::broken_pipe || error == asio::error::not_connected ||
           error == asio::error::bad_descriptor || error == beast::error::timeout;
}

}  // namespace

// --- WebSocket -------------------------------------------------------------------------

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}
WebSocket::~WebSocket() = default;

std::uint64_t WebSocket::id() const noexcept { return _impl->id(); }
asio::awaitable<void> WebSocket::accept() { return _impl->accept(); }
asio::awaitable<std::string> WebSocket::receive() { return _impl->receive(); }

asio::awaitable<void> WebSocket::send(std::shared_ptr<const std::string> text) {
    return _impl->send(std::move(text));
}

asio::awaitable<void> WebSocket::send(std::string text) {
    return _impl->send(std::make_shared<const std::string>(std::move(text)));
}

void WebSocket::queue(std::shared_ptr<const std::string> text) { _impl->queue(std::move(text)); }

void WebSocket::on_send_failure(std::function<void()> handler) {
    _impl->on_send_failure(std::move(handler));
}

void WebSocket::close() { _impl->close(); }

// --- WebSocket::Impl -------------------------------------------------------------------

WebSocket::Impl::Impl(beast::tcp_stream stream, Handshake handshake, std::uint64_t id,
                      WebSocketLimits limits, std::shared_ptr<MessageBudget> budget)
    : _ws(std::move(stream)),
      _handshake(std::move(handshake)),
      _id(id),
      _limits(limits),
      _budget(std::move(budget)),
      _write_deadline(_ws.get_executor()),
      _close_signal(_ws.get_executor()) {
    beast::get_lowest_layer(_ws).expires_never();  // the websocket stream keeps its own times
    _set_idle_limit(true);
    _ws.read_message_max(_limits.max_message_bytes);
    _ws.auto_fragment(false);
    _close_signal.expires_at(asio::steady_timer::time_point::max());
}

void WebSocket::Impl::_set_idle_limit(bool on) {
    // The handshake limit stays, so the stream's timer keeps timing the closing handshake;
    // a read re-arms the timer with the idle limit in force.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = _limits.close_timeout;
    timeouts.idle_timeout = on && _limits.idle_timeout.count() > 0 ? _limits.idle_timeout
                                                                   : websocket::stream_base::none();
    timeouts.keep_alive_pings = true;
    _ws.set_option(timeouts);
}

std::exception_ptr WebSocket::Impl::_translate(const error_code& error) const {
    if (_broken || _closing || means_closed(error)) {
        return std::make_exception_ptr(
            ConnectionClosed("WebSocket connection closed: " + error.message()));
    }
    if (error == asio::error::operation_aborted) {
        return std::make_exception_ptr(
            boost::system::system_error(error));  // the caller's cancellation
    }
    return std::make_exception_ptr(RuntimeError(error.message()));
}

asio::awaitable<void> WebSocket::Impl::accept() {
    if (_accepted) co_return;
    if (_closing || _broken)
        throw ConnectionClosed("WebSocket connection closed before the handshake");
    error_code error;
    co_await _ws.async_accept(_handshake, redirect(error));
    _handshake_answered = true;
    if (error) std::rethrow_exception(_translate(error));
    _accepted = true;
}

asio::awaitable<std::string> WebSocket::Impl::receive() {
    if (!_accepted) throw RuntimeError("WebSocket handshake has not been accepted");
    beast::flat_buffer buffer;
    MessageBudget::Share share(_budget);
    error_code error;
    bool within_budget = true;
    _set_idle_limit(true);
    do {
        co_await _ws.async_read_some(buffer, READ_CHUNK_BYTES, redirect(error));
        within_budget = !error && share.hold(buffer.size());
    } while (within_budget && !_ws.is_message_done());
    _set_idle_limit(false);
    if (error) std::rethrow_exception(_translate(error));
    if (!within_budget) {
        // The close frame goes out, and the socket is closed without waiting for an answer:
        // in a flood of such messages, each waiting connection would keep a place that
        // others need.
        _close_code = websocket::close_code::too_big;
        _close_limit = std::chrono::steady_clock::duration::zero();
        close();
        throw RuntimeError("Unfinished WebSocket messages exceed the server's budget");
    }
    if (!_ws.got_text())
        throw RuntimeError("Received a binary frame; only text frames are accepted");
    co_return beast::buffers_to_string(buffer.data());
}

asio::awaitable<void> WebSocket::Impl::send(std::shared_ptr<const std::string> text) {
    if (!_accepted || _closing || _broken) throw ConnectionClosed("WebSocket connection is closed");
    auto waiter = std::make_shared<SendWaiter>(_ws.get_executor());
    waiter->signal.expires_at(asio::steady_timer::time_point::max());
    _enqueue(std::move(text), waiter);
    if (!waiter->done) {
        error_code ignored;
        co_await waiter->signal.async_wait(redirect(ignored));
    }
    if (!waiter->done) {
        // Only the caller's own cancellation wakes it early; the frame stays queued.
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (waiter->failure) std::rethrow_exception(waiter->failure);
}

void WebSocket::Impl::queue(std::shared_ptr<const std::string> text) {
    if (!_accepted || _closing || _broken) {
        _send_failed();
        return;
    }
    _enqueue(std::move(text), nullptr);
}

void WebSocket::Impl::on_send_failure(std::function<void()> handler) {
    _on_send_failure = std::move(handler);
}

void WebSocket::Impl::_enqueue(std::shared_ptr<const std::string> text,
                               std::shared_ptr<SendWaiter> waiter) {
    QueuedFrame frame{std::move(text), std::chrono::steady_clock::now() + _limits.send_timeout,
                      std::move(waiter)};
    if (_queued_bytes > 0 && _queued_bytes + frame.cost() > _limits.max_queued_bytes) {
        // The peer reads far more slowly than frames come: it cannot catch up.
        _break_transport();
        if (frame.waiter)
            _complete(*frame.waiter,
                      std::make_exception_ptr(RuntimeError("WebSocket send queue is full")));
        _send_failed();
        return;
    }
    _queued_bytes += frame.cost();
    _queue.push_back(std::move(frame));
    if (!_writing) {
        _writing = true;
        asio::co_spawn(
            _ws.get_executor(), [self = shared_from_this()]() { return self->_write_queue(); },
            report_task_end);
    }
}

void WebSocket::Impl::_complete(SendWaiter& waiter, std::exception_ptr failure) {
    waiter.done = true;
    waiter.failure = std::move(failure);
    waiter.signal.cancel();
}

void WebSocket::Impl::_send_failed() {
    if (auto handler = std::exchange(_on_send_failure, nullptr)) handler();
}

asio::awaitable<void> WebSocket::Impl::_write_queue() {
    while (!_queue.empty()) {
        const QueuedFrame frame = std::move(_queue.front());
        _queue.pop_front();
        std::exception_ptr failure;
        if (_closing || _broken) {
            failure = std::make_exception_ptr(ConnectionClosed("WebSocket connection is closed"));
        } else {
            const std::uint64_t generation = ++_write_generation;
            _write_deadline.expires_at(frame.deadline);
            _write_deadline.async_wait(
                [self = shared_from_this(), generation](const error_code& error) {
                    if (error || generation != self->_write_generation) return;
                    self->_send_timed_out = true;
                    self->_break_transport();
                });
            error_code error;
            co_await _ws.async_write(asio::buffer(*frame.text), redirect(error));
            ++_write_generation;
            _write_deadline.cancel();
            if (_send_timed_out) {
                failure = std::make_exception_ptr(RuntimeError("WebSocket send timed out"));
            } else if (error) {
                failure = _translate(error);
            }
        }
        _queued_bytes -= frame.cost();
        if (failure) _send_failed();
        if (frame.waiter) _complete(*frame.waiter, failure);
    }
    _writing = false;
}

void WebSocket::Impl::_break_transport() {
    if (_broken) return;
    _broken = true;
    beast::get_lowest_layer(_ws).close();
}

void WebSocket::Impl::close() {
    if (_closing) return;
    _closing = true;
    if (!_accepted || _broken) {
        _close_done = true;
        return;
    }
    asio::co_spawn(
        _ws.get_executor(), [self = shared_from_this()]() { return self->_close_handshake(); },
        report_task_end);
}

asio::awaitable<void> WebSocket::Impl::_close_handshake() {
    asio::steady_timer guard(_ws.get_executor());
    guard.expires_after(_close_limit);
    guard.async_wait([self = shared_from_this()](const error_code& error) {
        if (!error) self->_break_transport();
    });
    error_code error;
    co_await _ws.async_close(_close_code, redirect(error));
    guard.cancel();
    _close_done = true;
    _close_signal.cancel();
}

asio::awaitable<void> WebSocket::Impl::finish() {
    if (!_accepted && !_broken) {
        // The handler returned without accepting: answer the upgrade request with 403, unless
        // a failed accept has answered it already.
        _closing = true;
        auto& stream = _ws.next_layer();
        error_code error;
        if (!_handshake_answered) {
            stream.expires_after(_limits.close_timeout);
            beast::http::response<beast::http::string_body> refusal(beast::http::status::forbidden,
                                                                    _handshake.version());
            refusal.set(beast::http::field::content_type, "text/plain; charset=utf-8");
            refusal.body() = "Forbidden";
            refusal.keep_alive(false);
            refusal.prepare_payload();
            co_await beast::http::async_write(stream, refusal, redirect(error));
        }
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, error);
        _break_transport();
        co_return;
    }
    close();
    if (!_close_done) {
        error_code ignored;
        co_await _close_signal.async_wait(redirect(ignored));
    }
}

}  // namespace tickwell::server::http
