#pragma once

#include <boost/asio/awaitable.hpp>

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

// Keeps the broker connection up, forever: connects while the provider is not connected,
// waits after a failed attempt, looks again regularly while connected.
boost::asio::awaitable<void> _keep_connected(providers::MarketDataProvider& provider,
                                             KeeperOptions options);

// Starts the keeper on the broker loop (the loop of the thread "ib-connect") and returns at
// once; its first attempt follows without delay.
void _start_ib_loop(providers::MarketDataProvider& provider, std::shared_ptr<EventLoop> broker_loop,
                    KeeperOptions options = {});

}  // namespace tickwell::app
