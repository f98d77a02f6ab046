#pragma once

#include "tws/tws_socket_client.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace tickwell::bench {

// Our broker client connected to a workstation on a loopback port, run by the calling
// thread's own io_context: benchmarks and fuzz targets drive it without a second thread.
class LoopbackClient {
public:
    // Connects (client id 1) with pacing opened wide; throws when the connection fails.
    explicit LoopbackClient(unsigned short port);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    tws::TwsSocketClient& client() noexcept { return *_client; }

    // Runs the client's work until `done()` holds; throws RuntimeError after `timeout`.
    void run_until(const std::function<bool()>& done,
                   std::chrono::steady_clock::duration timeout = std::chrono::seconds(30));

private:
    boost::asio::io_context _io;
    std::shared_ptr<tws::TwsSocketClient> _client;
};

}  // namespace tickwell::bench
