#pragma once

#include "server/http/app.hpp"
#include "server/http/server.hpp"

#include <memory>
#include <thread>

namespace tickwell::server::testing {

// Options for tests: an ephemeral port and short limits.
inline http::ServerOptions test_server_options() {
    http::ServerOptions options;
    options.port = 0;
    options.idle_timeout = std::chrono::milliseconds(2000);
    options.header_timeout = std::chrono::milliseconds(2000);
    options.websocket_close_timeout = std::chrono::milliseconds(1000);
    return options;
}

// Serves an App on a thread of its own for the length of a test.
class ServingThread {
public:
    explicit ServingThread(std::shared_ptr<const http::App> app,
                           http::ServerOptions options = test_server_options())
        : server_(std::move(app), std::move(options)) {
        server_.bind();
        thread_ = std::thread([this] { server_.serve(); });
    }
    ~ServingThread() { stop(); }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    unsigned short port() const { return server_.port(); }
    http::Server& server() { return server_; }

    // Asks the server to exit and waits until serve() has returned.
    void stop() {
        if (!thread_.joinable()) return;
        server_.request_exit();
        thread_.join();
    }

private:
    http::Server server_;
    std::thread thread_;
};

}  // namespace tickwell::server::testing
