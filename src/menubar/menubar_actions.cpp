/*
 * Carries out the connection, server, symbol, log and quit commands of the menu. Work that must
 * await the provider goes to a worker thread through _run_async_in_thread; the rest runs directly
 * in the menu callback.
 */
#include "menubar/menubar.hpp"

#include "common/async_failure.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "server/local_setup.hpp"

#include <algorithm>

namespace tickwell::menubar {

namespace asio = boost::asio;

namespace {
log::Logger& logger() { return log::get("menubar"); }
}  // namespace

void TickwellMenuBar::_on_reconnect() { _do_reconnect(); }

void TickwellMenuBar::_do_reconnect() {
    _run_async_in_thread([this]() { return _async_reconnect(); });
}

asio::awaitable<void> TickwellMenuBar::_async_reconnect() {
    // The old connection is closed before a new one is opened. An exception from disconnect leaves
    // the coroutine, so connect is not tried and the worker prints the failure; one from connect
    // is caught and logged here.
    if (_provider.is_connected()) co_await _provider.disconnect();
    const std::exception_ptr failure = co_await failure_of(_provider.connect());
    if (failure) logger().warning("Reconnect failed: {}", exception_text(failure));
}

void TickwellMenuBar::_restart_local_server() {
    // Without a restart hook the command reports failure.
    const bool restarted = _restart_server ? _restart_server() : false;
    alert("Restart Local Server", restarted
                                      ? "Local server restarted."
                                      : "Could not restart local server. See the log for details.");
}

void TickwellMenuBar::_show_symbols() {
    std::vector<std::string> symbols = _provider.subscribed_symbols();
    std::sort(symbols.begin(), symbols.end());
    std::string message;
    for (const auto& symbol : symbols) {
        if (!message.empty()) message += '\n';
        message += symbol;
    }
    alert("Active Symbols", symbols.empty() ? "(none)" : message);
}

void TickwellMenuBar::_open_log() { _options.opener->open(server::local_setup::log_path()); }

void TickwellMenuBar::_quit() {
    if (_stop_keeper) _stop_keeper();
    // The wait is bounded, so a disconnect that hangs delays quitting by no more than
    // quit_disconnect_wait. Only then is the local server stopped, and quit comes last.
    _run_async_in_thread([this]() { return _provider.disconnect(); },
                         _options.quit_disconnect_wait);
    if (_stop_server) _stop_server();
    quit();
}

}  // namespace tickwell::menubar
