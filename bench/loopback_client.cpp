/*
 * Drives the asynchronous broker client from blocking code: connecting, and later waits by the
 * caller, run the private io_context until a condition holds.
 */
#include "loopback_client.hpp"

#include "common/errors.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace tickwell::bench {

LoopbackClient::LoopbackClient(unsigned short port)
    : _client(tws::TwsSocketClient::create({{100000, std::chrono::seconds(1)}})) {
    bool finished = false;
    std::exception_ptr failure;
    // The handler only records the outcome; the exception is rethrown below, outside the
    // io_context.
    boost::asio::co_spawn(
        _io, _client->connectAsync("127.0.0.1", port, 1, std::chrono::seconds(10), true),
        [&](std::exception_ptr error) {
            failure = error;
            finished = true;
        });
    run_until([&] { return finished; });
    if (failure) std::rethrow_exception(failure);
}

LoopbackClient::~LoopbackClient() {
    _client->disconnect();
    _io.poll();
}

void LoopbackClient::run_until(const std::function<bool()>& done,
                               std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // An io_context that ran out of work stays stopped, and run_one_for would then return at
        // once without running new work.
        if (_io.stopped()) _io.restart();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw RuntimeError("LoopbackClient: timed out");
        _io.run_one_for(deadline - now);
    }
}

}  // namespace tickwell::bench
