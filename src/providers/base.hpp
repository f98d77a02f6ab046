#pragma once

#include "common/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tickwell::providers {

// A callback slot that always holds a callable: assigning an empty function installs one
// that does nothing.
template <class Signature>
class CallbackSlot;

template <class... Args>
class CallbackSlot<void(Args...)> {
public:
    using Function = std::function<void(Args...)>;

    CallbackSlot() : _fn(_noop()) {}
    CallbackSlot& operator=(Function fn) {
        _fn = fn ? std::move(fn) : _noop();
        return *this;
    }
    void operator()(Args... args) const { _fn(std::forward<Args>(args)...); }
    const Function& function() const noexcept { return _fn; }

private:
    static Function _noop() {
        return [](Args...) {};
    }
    Function _fn;
};

using FieldList = std::optional<std::vector<std::string>>;

// Whom an operation is made for: a connection of the streaming server, so that the requests
// made for different connections take turns on the line to the broker. 0 stands for nobody in
// particular.
using Requester = std::uint64_t;
inline constexpr Requester NO_REQUESTER = 0;

// What a registration that on_subscription_refused names is: an instrument (by a symbol text),
// an account's values, or an account's positions.
enum class RefusedKind { instrument, account, position };

// The contract of a market-data source, which the streaming server and the menu bar are
// written against. Records (FieldPayload, AccountPayload, PnlPayload, PositionPayload,
// diagnostics) are Json objects. Asynchronous operations are awaited on the caller's own
// loop; synchronous reads return copies and may be called from any thread. Callbacks are
// called on the provider's own thread, one at a time, each with a record made for that call.
//
// Registrations: a subscribe refused up front registers nothing (a name that is empty or
// malformed, an account the connection does not manage, a request the line to the broker has
// no room for, a symbol whose start failed moments ago). Any other subscribe registers its
// name, and the name stays registered even when the subscribe then fails: the caller lets go
// of it with the matching unsubscribe once nobody holds it. The provider drops no registration
// on its own; a connection loss keeps every one for the next connect.
class MarketDataProvider {
public:
    virtual ~MarketDataProvider() = default;

    // Connection settings, fixed when the provider is built.
    virtual const std::string& host() const = 0;
    virtual int port() const = 0;
    virtual int client_id() const = 0;
    virtual const std::string& fut_exchange() const = 0;

    // Callback slots, assigned by the consumer before the provider runs.
    CallbackSlot<void(const std::string& symbol, Json fields)> on_tick;
    CallbackSlot<void()> on_connected;
    CallbackSlot<void()> on_disconnected;
    CallbackSlot<void(const std::string& account, Json fields)> on_account;
    CallbackSlot<void(const std::string& account, const std::string& symbol, Json fields)>
        on_position;
    CallbackSlot<void(const std::string& account, Json fields)> on_pnl_subscription;
    // A registration whose request ended without data for any reason but the loss of the
    // connection (the broker refused it, or did not answer in time) where no subscribe is left
    // to fail with it: a request made again at connect, or an account's update stream, which
    // runs on after its subscribe has returned. `name` as the latest subscriber wrote it (once
    // per symbol text that holds an instrument, once per watched account for positions), and
    // the failure, the one a subscribe made while connected would have failed with (an
    // InvalidArgumentError for a refusal). The provider keeps the registration until it is
    // unsubscribed.
    CallbackSlot<void(RefusedKind kind, const std::string& name, std::exception_ptr failure)>
        on_subscription_refused;

    virtual boost::asio::awaitable<void> connect() = 0;
    virtual boost::asio::awaitable<void> disconnect() = 0;
    virtual bool is_connected() const = 0;

    virtual boost::asio::awaitable<void> subscribe(std::string symbol, FieldList fields,
                                                   Requester requester = NO_REQUESTER) = 0;
    virtual boost::asio::awaitable<void> unsubscribe(std::string symbol,
                                                     Requester requester = NO_REQUESTER) = 0;
    virtual std::optional<Json> get_snapshot(const std::string& symbol) const = 0;

    virtual boost::asio::awaitable<void> subscribe_account(std::string account, FieldList fields,
                                                           Requester requester = NO_REQUESTER) = 0;
    // Without `fields`, forgets the account; with them, only lets go of those requested tags,
    // and the account stays registered.
    virtual boost::asio::awaitable<void> unsubscribe_account(
        std::string account, FieldList fields = std::nullopt,
        Requester requester = NO_REQUESTER) = 0;
    virtual std::optional<Json> get_account_snapshot(const std::string& account) const = 0;

    virtual boost::asio::awaitable<void> subscribe_pnl(std::string account,
                                                       Requester requester = NO_REQUESTER) = 0;
    virtual boost::asio::awaitable<void> unsubscribe_pnl(std::string account,
                                                         Requester requester = NO_REQUESTER) = 0;
    virtual std::optional<Json> get_pnl_snapshot(const std::string& account) const = 0;

    virtual boost::asio::awaitable<void> subscribe_position(std::string account,
                                                            std::optional<std::string> symbol,
                                                            Requester requester = NO_REQUESTER) = 0;
    virtual boost::asio::awaitable<void> unsubscribe_position(
        std::string account, std::optional<std::string> symbol,
        Requester requester = NO_REQUESTER) = 0;
    virtual std::optional<Json> get_position_snapshot(const std::string& account,
                                                      const std::string& symbol) const = 0;

    virtual std::vector<std::string> subscribed_symbols() const = 0;
    virtual std::vector<std::string> subscribed_accounts() const = 0;
    virtual Json get_diagnostics() const = 0;
};

}  // namespace tickwell::providers
