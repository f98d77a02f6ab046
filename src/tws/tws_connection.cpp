#include "tws/tws_connection.hpp"

#include "common/errors.hpp"
#include "tws/logger.hpp"
#include "tws/message_builder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

namespace tickwell::tws {

namespace asio = boost::asio;

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

// Logs what ends a connection task unexpectedly; a task never lets an error escape.
void report_task_end(const std::exception_ptr& error) {
    if (error && !is_cancellation(error)) {
        logger().exception(error, "Connection task failed");
    }
}

}  // namespace

TwsConnection::TwsConnection(asio::any_io_executor executor, PacingOptions pacing)
    : executor_(executor), socket_(executor), pace_timer_(executor), pacer_(pacing) {}

asio::awaitable<void> TwsConnection::open(std::string host, int port, std::string greeting) {
    auto self = shared_from_this();
    asio::ip::tcp::resolver resolver(executor_);
    auto endpoints =
        co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    co_await asio::async_connect(socket_, endpoints, asio::use_awaitable);
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    boost::system::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    co_await asio::async_write(socket_, asio::buffer(greeting), asio::use_awaitable);
}

void TwsConnection::start(FramesHandler on_frames, ClosedHandler on_closed) {
    on_frames_ = std::move(on_frames);
    on_closed_ = std::move(on_closed);
    asio::co_spawn(executor_, read_loop(), report_task_end);
}

void TwsConnection::send(std::string_view payload) {
    if (closed_) return;
    queue_.push_back(frame(payload));
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(executor_, write_loop(), report_task_end);
    }
}

void TwsConnection::close() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    pace_timer_.cancel();
    on_frames_ = nullptr;
    on_closed_ = nullptr;
}

void TwsConnection::end(const std::string& reason) {
    if (closed_) return;
    auto on_closed = std::move(on_closed_);
    close();
    if (on_closed) on_closed(reason);
}

asio::awaitable<void> TwsConnection::read_loop() {
    auto self = shared_from_this();
    std::string reason;
    try {
        while (!closed_) {
            char* space = reader_.prepare(READ_CHUNK);
            const std::size_t n = co_await socket_.async_read_some(
                asio::buffer(space, READ_CHUNK), asio::use_awaitable);
            reader_.commit(n);
            frames_.clear();
            while (auto payload = reader_.next()) frames_.push_back(*payload);
            if (!frames_.empty() && on_frames_) {
                auto on_frames = on_frames_;  // the handler may close this connection
                on_frames(frames_);
            }
        }
    } catch (const boost::system::system_error& e) {
        if (!write_error_.empty()) {
            reason = write_error_;
        } else if (e.code() == asio::error::eof) {
            reason = "TWS/IB Gateway closed the connection";
        } else {
            reason = e.code().message();
        }
    } catch (const ProtocolError& e) {
        reason = e.what();
    }
    end(reason);
}

asio::awaitable<void> TwsConnection::write_loop() {
    auto self = shared_from_this();
    try {
        while (!queue_.empty() && !closed_) {
            const auto now = std::chrono::steady_clock::now();
            const auto slot = pacer_.next_slot(now);
            if (slot > now) {
                pace_timer_.expires_at(slot);
                co_await pace_timer_.async_wait(asio::use_awaitable);
                continue;
            }
            const std::string message = std::move(queue_.front());
            queue_.pop_front();
            pacer_.record(now);
            co_await asio::async_write(socket_, asio::buffer(message), asio::use_awaitable);
        }
    } catch (const boost::system::system_error& e) {
        if (!closed_) {
            // The reader is still waiting; closing the socket wakes it to report the end.
            write_error_ = e.code().message();
            boost::system::error_code ignored;
            socket_.close(ignored);
        }
    }
    writing_ = false;
}

}  // namespace tickwell::tws
