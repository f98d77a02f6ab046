#pragma once

#include "common/event_loop.hpp"
#include "server/local_port.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tickwell::server::http {

class App;

// How long a WebSocket connection has to finish the closing handshake (the peer answers the
// close frame and closes its socket) before the server closes the socket itself. At a stop,
// connections close side by side, so stuck peers hold it up for this long at most, besides
// their handlers' clean-ups: well under the 3 seconds for which a restart waits for the old
// server.
inline constexpr std::chrono::milliseconds WEBSOCKET_CLOSE_GRACE{1000};

struct ServerOptions {
    std::string address = "127.0.0.1";
    unsigned short port = LOCAL_SERVER_PORT;
    // Time a kept-alive connection may stay without a new request.
    std::chrono::milliseconds idle_timeout{5000};
    // Time for a request's header (and small body) to arrive once it has begun.
    std::chrono::milliseconds request_timeout{10000};
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_body_bytes = 64 * 1024;
    // Open connections, HTTP and WebSocket together; one more is closed as soon as it is
    // accepted. A WebSocket connection whose peer has gone gives its place back at once,
    // while its handler may still be finishing.
    std::size_t max_connections = 256;
    // WebSocket connections. One message; also what is read ahead of its handler.
    std::size_t max_message_bytes = 1 << 20;
    // Bytes that all connections may hold together on behalf of their clients: messages
    // from their first byte until their handling has ended, and frames until they have been
    // written or dropped. When a hold would pass it, the connection that holds the most is
    // closed (1009), never one that holds less than the asking one would.
    std::size_t client_memory_budget = 64 << 20;
    std::chrono::milliseconds websocket_idle_timeout{40000};
    // Time within which each frame must have been written, from its hand-over.
    std::chrono::milliseconds websocket_send_timeout{5000};
    // Bytes that may wait in one connection's send queue; a peer that lets more pile up is
    // dropped.
    std::size_t websocket_max_queued_bytes = 8 << 20;
    std::chrono::milliseconds websocket_close_timeout = WEBSOCKET_CLOSE_GRACE;
};

// Serves one App over HTTP/1.1 and WebSocket on a loop of its own, run by the thread that
// calls serve(). One object serves once; a restart makes a new one. Requests whose Host is
// not a loopback name are refused (400), and so are WebSocket handshakes from a foreign
// Origin (403). A failed accept (too many open files, for one) is retried after a short
// pause. Its own lines go to the logger "server.http", those that clients can cause bounded per
// second.
class Server {
public:
    Server(std::shared_ptr<const App> app, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the listening socket (with address reuse) and returns its port; throws
    // boost::system::system_error when the address is taken. serve() binds when needed.
    unsigned short bind();

    // Serves on the calling thread until an exit is requested; returns once the listener
    // and every connection, with its handler's clean-up, have finished. The loop is then
    // closed, so nothing more can be posted to it.
    void serve();

    // Thread-safe; may come before serve(), which then returns at once.
    void request_exit();

    // The bound port, or 0 before bind().
    unsigned short port() const noexcept;

    // The loop on which everything of this server runs.
    std::shared_ptr<EventLoop> loop() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};

}  // namespace tickwell::server::http
