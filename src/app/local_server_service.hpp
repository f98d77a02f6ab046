#pragma once

#include "common/json.hpp"
#include "server/local_port.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tickwell::server {
class TickwellServer;
namespace http {
class Server;
}
}  // namespace tickwell::server

namespace tickwell::menubar {
class TickwellMenuBar;
}

namespace tickwell::app {

namespace detail {
inline constexpr const char* LOCALHOST = "127.0.0.1";

// The transport-security record: enabled exactly when both a certificate and a key are given.
Json _build_tls_status(std::optional<std::string> cert, std::optional<std::string> key,
                       Json trusted, Json source, Json error = nullptr);

}  // namespace detail

// Runs the streaming server's application on 127.0.0.1:5005 on a thread of its own, with a
// new loop for every start; checks the port first, waits for the health route, and tells the
// menu bar whether the server runs. start, stop and restart belong to the main thread.
class LocalServerService {
public:
    struct Options {
        std::string host = detail::LOCALHOST;
        unsigned short port = server::LOCAL_SERVER_PORT;
        std::chrono::milliseconds port_check_timeout{200};
        std::chrono::milliseconds health_timeout{5000};
        std::chrono::milliseconds stop_wait{3000};
    };

    LocalServerService(server::TickwellServer& tickwell_server, menubar::TickwellMenuBar& menubar,
                       Options options);
    ~LocalServerService();
    LocalServerService(const LocalServerService&) = delete;
    LocalServerService& operator=(const LocalServerService&) = delete;

    // True when the server runs (already, or now healthy); false when it was not started.
    bool start();
    // Stops the server if one was started; always sends the stopped notice.
    void stop();
    bool restart();

private:
    class ServerThread;

    bool _wait_for_health(std::chrono::milliseconds timeout);
    bool _port_in_use() const;
    // A new HTTP server listening on the port, or none (the reason logged) when it cannot.
    std::shared_ptr<server::http::Server> _listen() const;
    void _run(std::shared_ptr<server::http::Server> http_server,
              std::shared_ptr<ServerThread> thread);
    bool _previous_thread_alive();

    server::TickwellServer& _tickwell_server;
    menubar::TickwellMenuBar& _menubar;
    Options _options;
    std::shared_ptr<server::http::Server> _http_server;
    std::shared_ptr<ServerThread> _thread;
    // Threads that a stop gave up waiting for; a new start waits until they have ended.
    std::vector<std::shared_ptr<ServerThread>> _abandoned;
};

}  // namespace tickwell::app
