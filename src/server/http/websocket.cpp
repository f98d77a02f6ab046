#include "server/http/websocket_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <cstdio>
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
        std::fprintf(stderr, "tickwell http: websocket task failed: %s\n",
                     describe_exception(error).c_str());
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

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

std::uint64_t WebSocket::id() const noexcept { return impl_->id(); }
asio::awaitable<void> WebSocket::accept() { return impl_->accept(); }
asio::awaitable<std::string> WebSocket::receive() { return impl_->receive(); }

asio::awaitable<void> WebSocket::send(std::shared_ptr<const std::string> text) {
    return impl_->send(std::move(text));
}

asio::awaitable<void> WebSocket::send(std::string text) {
    return impl_->send(std::make_shared<const std::string>(std::move(text)));
}

void WebSocket::queue(std::shared_ptr<const std::string> text) { impl_->queue(std::move(text)); }

void WebSocket::on_send_failure(std::function<void()> handler) { impl_->on_send_failure(std::move(handler)); }

void WebSocket::close() { impl_->close(); }

// --- WebSocket::Impl -------------------------------------------------------------------

WebSocket::Impl::Impl(beast::tcp_stream stream, Handshake handshake, std::uint64_t id,
                      WebSocketLimits limits, std::shared_ptr<MessageBudget> budget)
    : ws_(std::move(stream)),
      handshake_(std::move(handshake)),
      id_(id),
      limits_(limits),
      budget_(std::move(budget)),
      write_deadline_(ws_.get_executor()),
      close_signal_(ws_.get_executor()) {
    beast::get_lowest_layer(ws_).expires_never();  // the websocket stream keeps its own times
    set_idle_limit(true);
    ws_.read_message_max(limits_.max_message_bytes);
    ws_.auto_fragment(false);
    close_signal_.expires_at(asio::steady_timer::time_point::max());
}

void WebSocket::Impl::set_idle_limit(bool on) {
    // The handshake limit stays, so the stream's timer keeps timing the closing handshake;
    // a read re-arms the timer with the idle limit in force.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits_.close_timeout;
    timeouts.idle_timeout = on && limits_.idle_timeout.count() > 0 ? limits_.idle_timeout
                                                                   : websocket::stream_base::none();
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
}

std::exception_ptr WebSocket::Impl::translate(const error_code& error) const {
    if (broken_ || closing_ || means_closed(error)) {
        return std::make_exception_ptr(ConnectionClosed("WebSocket connection closed: " + error.message()));
    }
    if (error == asio::error::operation_aborted) {
        return std::make_exception_ptr(boost::system::system_error(error));  // the caller's cancellation
    }
    return std::make_exception_ptr(RuntimeError(error.message()));
}

asio::awaitable<void> WebSocket::Impl::accept() {
    if (accepted_) co_return;
    if (closing_ || broken_) throw ConnectionClosed("WebSocket connection closed before the handshake");
    error_code error;
    co_await ws_.async_accept(handshake_, redirect(error));
    handshake_answered_ = true;
    if (error) std::rethrow_exception(translate(error));
    accepted_ = true;
}

asio::awaitable<std::string> WebSocket::Impl::receive() {
    if (!accepted_) throw RuntimeError("WebSocket handshake has not been accepted");
    beast::flat_buffer buffer;
    MessageBudget::Share share(budget_);
    error_code error;
    bool within_budget = true;
    set_idle_limit(true);
    do {
        co_await ws_.async_read_some(buffer, READ_CHUNK_BYTES, redirect(error));
        within_budget = !error && share.hold(buffer.size());
    } while (within_budget && !ws_.is_message_done());
    set_idle_limit(false);
    if (error) std::rethrow_exception(translate(error));
    if (!within_budget) {
        // The close frame goes out, and the socket is closed without waiting for an answer:
        // in a flood of such messages, each waiting connection would keep a place that
        // others need.
        close_code_ = websocket::close_code::too_big;
        close_limit_ = std::chrono::steady_clock::duration::zero();
        close();
        throw RuntimeError("Unfinished WebSocket messages exceed the server's budget");
    }
    if (!ws_.got_text()) throw RuntimeError("Received a binary frame; only text frames are accepted");
    co_return beast::buffers_to_string(buffer.data());
}

asio::awaitable<void> WebSocket::Impl::send(std::shared_ptr<const std::string> text) {
    if (!accepted_ || closing_ || broken_) throw ConnectionClosed("WebSocket connection is closed");
    auto waiter = std::make_shared<SendWaiter>(ws_.get_executor());
    waiter->signal.expires_at(asio::steady_timer::time_point::max());
    enqueue(std::move(text), waiter);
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
    if (!accepted_ || closing_ || broken_) {
        send_failed();
        return;
    }
    enqueue(std::move(text), nullptr);
}

void WebSocket::Impl::on_send_failure(std::function<void()> handler) { on_send_failure_ = std::move(handler); }

void WebSocket::Impl::enqueue(std::shared_ptr<const std::string> text, std::shared_ptr<SendWaiter> waiter) {
    QueuedFrame frame{std::move(text), std::chrono::steady_clock::now() + limits_.send_timeout, std::move(waiter)};
    if (queued_bytes_ > 0 && queued_bytes_ + frame.cost() > limits_.max_queued_bytes) {
        // The peer reads far more slowly than frames come: it cannot catch up.
        break_transport();
        if (frame.waiter) complete(*frame.waiter, std::make_exception_ptr(RuntimeError("WebSocket send queue is full")));
        send_failed();
        return;
    }
    queued_bytes_ += frame.cost();
    queue_.push_back(std::move(frame));
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(ws_.get_executor(),
                       [self = shared_from_this()]() { return self->write_queue(); },
                       report_task_end);
    }
}

void WebSocket::Impl::complete(SendWaiter& waiter, std::exception_ptr failure) {
    waiter.done = true;
    waiter.failure = std::move(failure);
    waiter.signal.cancel();
}

void WebSocket::Impl::send_failed() {
    if (auto handler = std::exchange(on_send_failure_, nullptr)) handler();
}

asio::awaitable<void> WebSocket::Impl::write_queue() {
    while (!queue_.empty()) {
        const QueuedFrame frame = std::move(queue_.front());
        queue_.pop_front();
        std::exception_ptr failure;
        if (closing_ || broken_) {
            failure = std::make_exception_ptr(ConnectionClosed("WebSocket connection is closed"));
        } else {
            const std::uint64_t generation = ++write_generation_;
            write_deadline_.expires_at(frame.deadline);
            write_deadline_.async_wait([self = shared_from_this(), generation](const error_code& error) {
                if (error || generation != self->write_generation_) return;
                self->send_timed_out_ = true;
                self->break_transport();
            });
            error_code error;
            co_await ws_.async_write(asio::buffer(*frame.text), redirect(error));
            ++write_generation_;
            write_deadline_.cancel();
            if (send_timed_out_) {
                failure = std::make_exception_ptr(RuntimeError("WebSocket send timed out"));
            } else if (error) {
                failure = translate(error);
            }
        }
        queued_bytes_ -= frame.cost();
        if (failure) send_failed();
        if (frame.waiter) complete(*frame.waiter, failure);
    }
    writing_ = false;
}

void WebSocket::Impl::break_transport() {
    if (broken_) return;
    broken_ = true;
    beast::get_lowest_layer(ws_).close();
}

void WebSocket::Impl::close() {
    if (closing_) return;
    closing_ = true;
    if (!accepted_ || broken_) {
        close_done_ = true;
        return;
    }
    asio::co_spawn(ws_.get_executor(),
                   [self = shared_from_this()]() { return self->close_handshake(); },
                   report_task_end);
}

asio::awaitable<void> WebSocket::Impl::close_handshake() {
    asio::steady_timer guard(ws_.get_executor());
    guard.expires_after(close_limit_);
    guard.async_wait([self = shared_from_this()](const error_code& error) {
        if (!error) self->break_transport();
    });
    error_code error;
    co_await ws_.async_close(close_code_, redirect(error));
    guard.cancel();
    close_done_ = true;
    close_signal_.cancel();
}

asio::awaitable<void> WebSocket::Impl::finish() {
    if (!accepted_ && !broken_) {
        // The handler returned without accepting: answer the upgrade request with 403, unless
        // a failed accept has answered it already.
        closing_ = true;
        auto& stream = ws_.next_layer();
        error_code error;
        if (!handshake_answered_) {
            stream.expires_after(limits_.close_timeout);
            beast::http::response<beast::http::string_body> refusal(beast::http::status::forbidden,
                                                                     handshake_.version());
            refusal.set(beast::http::field::content_type, "text/plain; charset=utf-8");
            refusal.body() = "Forbidden";
            refusal.keep_alive(false);
            refusal.prepare_payload();
            co_await beast::http::async_write(stream, refusal, redirect(error));
        }
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, error);
        break_transport();
        co_return;
    }
    close();
    if (!close_done_) {
        error_code ignored;
        co_await close_signal_.async_wait(redirect(ignored));
    }
}

}  // namespace tickwell::server::http
