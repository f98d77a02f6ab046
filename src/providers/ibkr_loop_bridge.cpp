#include "providers/ibkr_provider.hpp"

#include <utility>

namespace tickwell::providers {

namespace asio = boost::asio;

void IBKRProvider::use_broker_loop(std::shared_ptr<EventLoop> loop) {
    const std::lock_guard lock(_state_mutex);
    _loop = std::move(loop);
}

std::shared_ptr<EventLoop> IBKRProvider::_broker_loop() const {
    const std::lock_guard lock(_state_mutex);
    return _loop;
}

void IBKRProvider::_record_broker_loop() {
    auto current = EventLoop::current();
    if (!current) return;
    const std::lock_guard lock(_state_mutex);
    _loop = std::move(current);
}

// Runs the body in place while no broker loop is known or when already on it; otherwise
// posts it to the broker loop, in order with other posts, and waits without a time limit.
// The body's error comes back unchanged, cancelling the caller cancels the body, and a
// closed broker loop refuses at once.
asio::awaitable<void> IBKRProvider::_run_on_ib_loop(
    std::function<asio::awaitable<void>()> coro_factory) {
    auto loop = _broker_loop();
    if (!loop) {
        co_await coro_factory();
        co_return;
    }
    co_await run_on(std::move(loop), std::move(coro_factory));
}

// The operations return the bridge's awaitable instead of awaiting it themselves: g++ 12
// destroys a lambda temporary twice when it stands inside a co_await expression.

asio::awaitable<void> IBKRProvider::connect() {
    return _run_on_ib_loop([this] { return _do_connect(); });
}

asio::awaitable<void> IBKRProvider::disconnect() {
    return _run_on_ib_loop([this] { return _do_disconnect(); });
}

asio::awaitable<void> IBKRProvider::subscribe(std::string symbol, FieldList fields,
                                              Requester requester) {
    return _run_on_ib_loop([this, symbol, fields, requester] {
        return _subscribe_on_loop(symbol, fields, requester);
    });
}

asio::awaitable<void> IBKRProvider::unsubscribe(std::string symbol, Requester requester) {
    return _run_on_ib_loop(
        [this, symbol, requester] { return _unsubscribe_on_loop(symbol, requester); });
}

asio::awaitable<void> IBKRProvider::subscribe_account(std::string account, FieldList fields,
                                                      Requester requester) {
    return _run_on_ib_loop([this, account, fields, requester] {
        return _subscribe_account_on_loop(account, fields, requester);
    });
}

asio::awaitable<void> IBKRProvider::unsubscribe_account(std::string account, FieldList fields,
                                                        Requester /*requester*/) {
    return _run_on_ib_loop(
        [this, account, fields] { return _unsubscribe_account_on_loop(account, fields); });
}

asio::awaitable<void> IBKRProvider::subscribe_pnl(std::string account, Requester requester) {
    return _run_on_ib_loop(
        [this, account, requester] { return _subscribe_pnl_on_loop(account, requester); });
}

asio::awaitable<void> IBKRProvider::unsubscribe_pnl(std::string account, Requester requester) {
    return _run_on_ib_loop(
        [this, account, requester] { return _unsubscribe_pnl_on_loop(account, requester); });
}

asio::awaitable<void> IBKRProvider::subscribe_position(std::string account,
                                                       std::optional<std::string> symbol,
                                                       Requester requester) {
    return _run_on_ib_loop([this, account, symbol, requester] {
        return _subscribe_position_on_loop(account, symbol, requester);
    });
}

asio::awaitable<void> IBKRProvider::unsubscribe_position(std::string account,
                                                         std::optional<std::string> symbol,
                                                         Requester /*requester*/) {
    return _run_on_ib_loop(
        [this, account, symbol] { return _unsubscribe_position_on_loop(account, symbol); });
}

}  // namespace tickwell::providers
