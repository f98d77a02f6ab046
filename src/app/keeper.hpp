#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace tickwell {
class EventLoop;
}
namespace tickwell::providers {
class MarketDataProvider;
}

namespace tickwell::app {

struct KeeperOptions {
    std::chrono::milliseconds check_interval{2000};  // while connected
    std::chrono::milliseconds retry_delay{5000};     // after a failed attempt
};

// Ends a running keeper for good, from any thread: once stop() has returned, the keeper
// starts no further connection attempt (one already under way runs to its end, and its
// failure announces no retry).
class KeeperStop {
public:
    void stop() noexcept { _stopped->store(true); }
    bool stopped() const noexcept { return _stopped->load(); }

private:
    std::shared_ptr<std::atomic<bool>> _stopped = std::make_shared<std::atomic<bool>>(false);
};

namespace detail {

// Keeps the broker connection up until `stop` is used: connects while the provider is not
// connected, waits after a failed attempt, looks again regularly while connected.
boost::asio::awaitable<void> _keep_connected(providers::MarketDataProvider& provider,
                                             KeeperOptions options, KeeperStop stop);

// Starts the keeper on the broker loop (the loop of the thread "ib-connect") and returns at
// once with what stops it; its first attempt follows without delay.
KeeperStop _start_ib_loop(providers::MarketDataProvider& provider,
                          std::shared_ptr<EventLoop> broker_loop, KeeperOptions options = {});

}  // namespace detail

}  // namespace tickwell::app
