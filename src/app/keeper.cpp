#include "app/keeper.hpp"

#include "common/async_failure.hpp"
#include "common/errors.hpp"
#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "common/standard_error.hpp"
#include "providers/base.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tickwell::app {

namespace asio = boost::asio;

namespace {

log::Logger& logger() { return log::get("__main__"); }

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> detail::_keep_connected(providers::MarketDataProvider& provider,
                                              KeeperOptions options, KeeperStop stop) {
    for (;;) {
        // Quit stops the keeper and then disconnects: read after the connection's state, the
        // stop is seen whenever the disconnect is, and no attempt follows it.
        const bool connected = provider.is_connected();
        if (stop.stopped()) co_return;
        if (connected) {
            co_await pause(options.check_interval);
            continue;
        }
        logger().info("Connecting to IBKR at {}:{} (id={}) \u2026", provider.host(),
                      provider.port(), provider.client_id());
        const std::exception_ptr failure = co_await failure_of(provider.connect());
        // A stop while the attempt ran (Quit) is followed by no retry, so none is announced.
        if (!failure || stop.stopped()) continue;
        logger().warning("IBKR connection failed: {} \u2014 retry in 5s", exception_text(failure));
        co_await pause(options.retry_delay);
    }
}

KeeperStop detail::_start_ib_loop(providers::MarketDataProvider& provider,
                                  std::shared_ptr<EventLoop> broker_loop, KeeperOptions options) {
    KeeperStop stop;
    asio::co_spawn(broker_loop->executor(), _keep_connected(provider, options, stop),
                   [](std::exception_ptr error) {
                       if (error && !is_cancellation(error)) {
                           standard_error::print("Broker connection keeper ended: {}\n",
                                                 describe_exception(error));
                       }
                   });
    return stop;
}

}  // namespace tickwell::app
