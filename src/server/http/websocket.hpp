#pragma once

#include "common/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tickwell::server::http {

// The connection has ended: closed by the peer, broken, or closed by this side (the
// handler finished, the server is stopping, or a send ran out of time).
class ConnectionClosed : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// One WebSocket connection, handed to a WebSocket route's handler before its handshake has
// been accepted. Everything runs on the server loop. Any number of callers may send at once:
// frames leave one at a time in the order of the calls, and each caller resumes when its own
// frame has been written, or with the failure. A send that has not completed within the
// server's send limit fails, and the connection is then torn down: a frame cut off halfway
// cannot be continued.
class WebSocket {
public:
    class Impl;

    explicit WebSocket(std::shared_ptr<Impl> impl);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    std::uint64_t id() const noexcept;

    // Completes the opening handshake. Throws when it fails; a request that is no valid
    // upgrade has then been refused (400 or 426) and gets no other answer.
    boost::asio::awaitable<void> accept();

    // The next text frame. Throws ConnectionClosed when the connection has ended, and
    // RuntimeError for any other failure (a frame that is not text, a frame over the size
    // limit, a protocol error); the connection is unusable after either.
    boost::asio::awaitable<std::string> receive();

    // Sends one text frame. Throws ConnectionClosed or RuntimeError when it was not sent.
    boost::asio::awaitable<void> send(std::shared_ptr<const std::string> text);
    boost::asio::awaitable<void> send(std::string text);

    // Starts the closing handshake; later sends fail, a pending receive ends with
    // ConnectionClosed. Does nothing when the connection is already closing.
    void close();

    Impl& impl() noexcept { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tickwell::server::http
