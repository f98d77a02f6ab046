#include "providers/ibkr_provider.hpp"

#include "common/errors.hpp"

namespace tickwell::providers {

namespace asio = boost::asio;

// Account values, P&L, positions and diagnostics are not built yet: their requests fail and
// their reads know nothing.

namespace {

[[noreturn]] void not_available(const char* what) {
    throw RuntimeError(std::string(what) + " are not available yet");
}

}  // namespace

asio::awaitable<void> IBKRProvider::_subscribe_account_on_loop(std::string, FieldList) {
    not_available("Account subscriptions");
    co_return;
}

asio::awaitable<void> IBKRProvider::_unsubscribe_account_on_loop(std::string) {
    not_available("Account subscriptions");
    co_return;
}

asio::awaitable<void> IBKRProvider::_subscribe_pnl_on_loop(std::string) {
    not_available("P&L subscriptions");
    co_return;
}

asio::awaitable<void> IBKRProvider::_unsubscribe_pnl_on_loop(std::string) {
    not_available("P&L subscriptions");
    co_return;
}

asio::awaitable<void> IBKRProvider::_subscribe_position_on_loop(std::string,
                                                                std::optional<std::string>) {
    not_available("Position subscriptions");
    co_return;
}

asio::awaitable<void> IBKRProvider::_unsubscribe_position_on_loop(std::string,
                                                                  std::optional<std::string>) {
    not_available("Position subscriptions");
    co_return;
}

std::optional<Json> IBKRProvider::get_account_snapshot(const std::string&) const {
    return std::nullopt;
}

std::optional<Json> IBKRProvider::get_pnl_snapshot(const std::string&) const {
    return std::nullopt;
}

std::optional<Json> IBKRProvider::get_position_snapshot(const std::string&,
                                                        const std::string&) const {
    return std::nullopt;
}

std::vector<std::string> IBKRProvider::subscribed_accounts() const { return {}; }

Json IBKRProvider::get_diagnostics() const { not_available("Diagnostics"); }

}  // namespace tickwell::providers
