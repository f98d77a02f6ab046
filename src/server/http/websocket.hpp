#pragma once

#include "common/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tickwell::server::http {

// The connection has ended: closed by the peer, broken, or closed by this side. Thrown to a
// handler only after it closed the connection itself: any other end cancels it.
class ConnectionClosed : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// One WebSocket connection, handed to a WebSocket route's handler before its handshake has
// been accepted. Everything runs on the server loop.
//
// A connection's work ends with it. However the connection ends, unless the handler closed it
// itself (the peer closes it or goes away, keep-alive pings go unanswered, a send fails or
// runs out of time, the budget closes it, the server stops), the handler is cancelled wherever
// it waits, and from then on every call it makes on the connection throws the cancellation
// (operation_aborted): it runs its clean-up, as at any cancellation, and returns. The
// connection keeps its place among the server's connections until the handler has returned.
//
// From the accepted handshake on, a read is always pending, also while the handler works on
// a message: the messages that arrive meanwhile wait for receive(), up to the server's bound
// on one message in all, and the end of the connection (a close frame, end of stream, a
// reset, keep-alive pings that go unanswered) is seen as it comes: its socket is closed, the
// lost handler runs and the handler is cancelled.
//
// Every connection has its own sender: one queue whose frames leave one at a time in the
// order in which they were handed over, whether by send() (whose caller resumes when its own
// frame has been written, or with the failure) or by queue() (which returns at once). So
// sends to different connections go on independently, and a peer that stops reading holds
// up only its own frames. Each frame must have been written in full within the server's
// send limit counted from its hand-over; otherwise the connection is torn down (a frame cut
// off halfway cannot be continued) and every frame still queued fails. A frame that would
// take the queue past the server's bound on queued bytes tears the connection down at once.
//
// What a connection holds counts against the server's budget for all clients
// (ClientMemoryBudget): a message from its first byte until the handler asks for the next one
// (or returns, or its receive() fails), several times its size once handed to the handler, for
// the copies that its handling makes; and a frame until it has been written or dropped. When a
// hold would pass the budget, the connection chosen as ClientMemoryBudget tells (first by its
// messages not yet handed to their handler) is closed with 1009 to make room, and a message
// waits until that room has really been freed; when nobody is chosen, this connection's
// message closes it with 1009 at once, and its frame tears it down, except a frame handed to
// queue() while nothing else is queued: a peer that keeps up always gets it.
class WebSocket {
public:
    class Impl;

    // Why this side ends a connection, as its close frame tells the peer.
    enum class CloseCode : std::uint16_t {
        going_away = 1001,        // the server stops or restarts
        unsupported_data = 1003,  // a binary message
        policy = 1008,            // a message that the protocol refuses
        too_big = 1009,           // a message over the size bound or the memory budget
        internal_error = 1011,
    };

    explicit WebSocket(std::shared_ptr<Impl> impl);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    std::uint64_t id() const noexcept;

    // Completes the opening handshake. Throws when it fails; a request that is no valid
    // upgrade has then been refused (400 or 426) and gets no other answer.
    boost::asio::awaitable<void> accept();

    // The next text message; the handling of the one before has ended. A message over the
    // large-message line waits for its turn (MessageTurns) first. Throws RuntimeError for a
    // message that is not text, after the messages that came before it; once the connection
    // is closing or has ended, see above (messages that arrived before are dropped).
    boost::asio::awaitable<std::string> receive();

    // Throws once the connection is closing or has ended: nothing more can reach the peer,
    // and nothing more of what it sent is taken.
    void ensure_open() const;

    // Sends one text frame. Throws when it was not sent.
    boost::asio::awaitable<void> send(std::shared_ptr<const std::string> text);
    boost::asio::awaitable<void> send(std::string text);

    // Hands one text frame to the sender and returns at once. When it is not sent (the
    // connection is closing or has ended, or the send failed, timed out or found the queue
    // or the budget full), the lost handler runs.
    void queue(std::shared_ptr<const std::string> text);

    // Runs, on the server loop and at most once, when frames can no longer reach the peer:
    // the first frame that is not sent (the handler may run inside the queue() or send()
    // call that handed it over), or the end of the connection.
    void on_lost(std::function<void()> handler);

    // The handler closes the connection: starts the closing handshake; later calls throw
    // ConnectionClosed, and the handler is not cancelled. Does nothing when the connection is
    // already closing. The close frame says "going away", unless a reason was given before.
    void close();
    // The same, with the close frame's code and a short reason (cut to what a close frame
    // holds). The first reason given stays: one that the connection found itself (a binary
    // message, the memory budget) wins over the handler's.
    void close(CloseCode code, std::string_view reason);

private:
    std::shared_ptr<Impl> _impl;
};

}  // namespace tickwell::server::http
