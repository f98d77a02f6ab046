#include "loopback_client.hpp"

#include "common/errors.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace tickwell::bench {

LoopbackClient::LoopbackClient(unsigned short port)
    : client_(tws::TwsSocketClient::create({{100000, std::chrono::seconds(1)}})) {
    bool finished = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io_, client_->connectAsync("127.0.0.1", port, 1, std::chrono::seconds(10), true),
                          [&](std::exception_ptr error) {
                              failure = error;
                              finished = true;
                          });
    run_until([&] { return finished; });
    if (failure) std::rethrow_exception(failure);
}

LoopbackClient::~LoopbackClient() {
    client_->disconnect();
    io_.poll();
}

void LoopbackClient::run_until(const std::function<bool()>& done, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (io_.stopped()) io_.restart();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw RuntimeError("LoopbackClient: timed out");
        io_.run_one_for(deadline - now);
    }
}

}  // namespace tickwell::bench
