#pragma once

// Beast side of a WebSocket connection; included only by the serving layer's sources.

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
    std::chrono::steady_clock::duration send_timeout;
    // Limit for the closing handshake, and for answering a handshake that was not accepted.
    std::chrono::steady_clock::duration close_timeout;
};

class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
public:
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    using Handshake = boost::beast::http::request<boost::beast::http::string_body>;

    Impl(boost::beast::tcp_stream stream, Handshake handshake, std::uint64_t id,
         WebSocketLimits limits);

    std::uint64_t id() const noexcept { return id_; }

    boost::asio::awaitable<void> accept();
    boost::asio::awaitable<std::string> receive();
    boost::asio::awaitable<void> send(std::shared_ptr<const std::string> text);
    void close();

    // After the handler has returned: refuses a handshake that was never accepted, or
    // closes the connection, and waits until that has finished (within close_timeout).
    boost::asio::awaitable<void> finish();

private:
    struct PendingSend {
        PendingSend(std::shared_ptr<const std::string> frame,
                    std::chrono::steady_clock::time_point until,
                    const boost::asio::any_io_executor& executor)
            : text(std::move(frame)), deadline(until), signal(executor) {}
        std::shared_ptr<const std::string> text;
        std::chrono::steady_clock::time_point deadline;
        boost::asio::steady_timer signal;  // cancelled once the send has an outcome
        bool done = false;
        std::exception_ptr failure;
    };

    boost::asio::awaitable<void> write_queue();
    boost::asio::awaitable<void> close_handshake();
    void complete(PendingSend& pending, std::exception_ptr failure);
    // Closes the socket at once; every pending operation ends.
    void break_transport();
    std::exception_ptr translate(const boost::system::error_code& error) const;
    // Turns the idle limit on while a receive waits, off while the frame is handled.
    void set_idle_limit(bool on);

    Stream ws_;
    Handshake handshake_;
    std::uint64_t id_;
    WebSocketLimits limits_;
    bool accepted_ = false;
    // An accept was tried: the upgrade request has had its answer (a refused one gets
    // Beast's 400 or 426), or the connection failed.
    bool handshake_answered_ = false;
    bool closing_ = false;
    bool broken_ = false;
    bool writing_ = false;
    bool send_timed_out_ = false;
    std::uint64_t write_generation_ = 0;
    bool close_done_ = false;
    std::deque<std::shared_ptr<PendingSend>> queue_;
    boost::asio::steady_timer write_deadline_;
    boost::asio::steady_timer close_signal_;
};

}  // namespace tickwell::server::http
