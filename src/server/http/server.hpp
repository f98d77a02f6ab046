#pragma once

#include "common/event_loop.hpp"
#include "server/limits.hpp"
#include "server/local_port.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tickwell::server::http {

class App;

// The server's bounds (server/limits.hpp says what each one bounds). A connection keeps its
// place among max_connections until its work has ended: for a WebSocket connection, until its
// handler, clean-up included, has returned.
struct ServerOptions {
    std::string address = "127.0.0.1";
    unsigned short port = LOCAL_SERVER_PORT;
    std::chrono::milliseconds idle_timeout = limits::HTTP_KEEP_ALIVE_IDLE;
    std::chrono::milliseconds header_timeout = limits::HTTP_HEADER_TIME;
    std::size_t max_header_bytes = limits::MAX_HEADER_BYTES;
    std::size_t max_body_bytes = limits::MAX_BODY_BYTES;
    std::size_t max_connections = limits::MAX_CONNECTIONS;
    std::chrono::milliseconds accept_retry_delay = limits::ACCEPT_RETRY_DELAY;
    std::size_t max_message_bytes = limits::MAX_MESSAGE_BYTES;
    std::size_t read_chunk_bytes = limits::READ_CHUNK_BYTES;
    std::size_t large_message_bytes = limits::LARGE_MESSAGE_BYTES;
    std::size_t client_memory_budget = limits::CLIENT_MEMORY_BUDGET_BYTES;
    std::size_t handling_weight = limits::HANDLING_WEIGHT;
    std::size_t memory_return_peak_bytes = limits::MEMORY_RETURN_PEAK_BYTES;
    std::size_t memory_return_divisor = limits::MEMORY_RETURN_DIVISOR;
    std::chrono::milliseconds websocket_idle_timeout = limits::WEBSOCKET_IDLE_LIMIT;
    std::chrono::milliseconds websocket_send_timeout = limits::SEND_TIME_LIMIT;
    std::size_t websocket_max_queued_bytes = limits::MAX_QUEUED_BYTES;
    std::chrono::milliseconds websocket_close_timeout = limits::WEBSOCKET_CLOSE_GRACE;
};

// Serves one App over HTTP/1.1 and WebSocket on a loop of its own, run by the thread that
// calls serve(). One object serves once; a restart makes a new one. Requests whose Host is
// not a loopback name are refused (400), and so are WebSocket handshakes from a foreign
// Origin (403). A failed accept (too many open files, for one) is retried after a short
// pause. A WebSocket handler is cancelled when its connection ends (websocket.hpp); a
// connection that this side ended for what its client did (a message or frame over a bound)
// is logged with the reason. Its own lines go to the logger "server.http", those that clients
// can cause bounded per second.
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
