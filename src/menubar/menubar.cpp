/*
 * Builds the menu, keeps its title and status lines current, and gives the commands a way to run
 * asynchronous work off the main thread. The constructor creates the items and starts two timers,
 * one that refreshes the display and one that drives the add-in offer. Each refresh reads the
 * provider, the server and the clock afresh; the only state kept between refreshes is the flag
 * that says whether the local server runs. The server's notifications may come from another
 * thread, so they are moved to the main thread before they touch that flag or the items.
 */
#include "menubar/menubar.hpp"

#include "common/errors.hpp"
#include "common/event_loop.hpp"
#include "common/standard_error.hpp"
#include "server/local_port.hpp"
#include "server/local_setup.hpp"
#include "server/tickwell_server.hpp"

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>

#include <pthread.h>

#include <cmath>
#include <future>
#include <thread>

namespace tickwell::menubar {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Resolves the link that Linux keeps to the running executable. When it cannot be read, the result
// is an empty path rather than an exception, and the resource lookup has to work with that.
fs::path program_file() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

std::shared_ptr<ui::MenuItem> status_line(std::string label) {
    return ui::MenuItem::create(std::move(label));
}

}  // namespace

TickwellMenuBar::TickwellMenuBar(providers::MarketDataProvider& provider,
                                 server::TickwellServer& server, std::optional<fs::path> base_path,
                                 Options options)
    : ui::App("Tickwell", options.backend),
      _provider(provider),
      _server(server),
      _base_path(base_path ? *base_path
                           : server::local_setup::bundled_resource_dir(program_file())),
      _options(std::move(options)) {
    // Filled in here because the diagnostics export and the log command use the opener without
    // checking it for null.
    if (!_options.opener) _options.opener = ui::make_file_opener();

    const fs::path icon = _base_path / "excel-addin" / "assets" / "menubar-icon.png";
    // With an error code, exists reports a failure as false instead of throwing, so an unreadable
    // icon leaves the title text alone and does not stop the start.
    std::error_code error;
    if (fs::exists(icon, error)) set_icon(icon, true);

    _status_item = status_line("Status: \u2014");
    _symbols_item = status_line("Symbols: 0");
    _clients_item = status_line("Excel clients: 0");
    _server_item = status_line("Local server: \u2014");
    _uptime_item = status_line("Uptime: 0s");
    // Turns a member function without arguments into a menu callback. The callback holds a bare
    // `this`, so it must not be called once this object is gone.
    auto action = [this](void (TickwellMenuBar::*method)()) {
        return [this, method](ui::MenuItem&) { (this->*method)(); };
    };
    set_menu({
        _status_item,
        _symbols_item,
        _clients_item,
        _server_item,
        _uptime_item,
        ui::separator,
        ui::MenuItem::create("Reconnect", action(&TickwellMenuBar::_on_reconnect)),
        ui::MenuItem::create("Restart Local Server",
                             action(&TickwellMenuBar::_restart_local_server)),
        ui::separator,
        ui::MenuItem::create("Install / Repair Excel Add-in\u2026",
                             action(&TickwellMenuBar::_install_excel_addin)),
        ui::MenuItem::create("Remove Excel Add-in\u2026",
                             action(&TickwellMenuBar::_remove_excel_addin)),
        ui::separator,
        ui::MenuItem::create("Show Active Symbols\u2026", action(&TickwellMenuBar::_show_symbols)),
        ui::MenuItem::create("Export Diagnostics\u2026",
                             [this](ui::MenuItem&) { (void)_export_diagnostics(); }),
        ui::MenuItem::create("Open Log\u2026", action(&TickwellMenuBar::_open_log)),
        ui::separator,
        ui::MenuItem::create("Quit", action(&TickwellMenuBar::_quit)),
    });

    // The status items must exist before this timer starts, since _refresh sets their labels
    // without a null check.
    _timer = make_timer([this](ui::Timer&) { _refresh(); }, _options.refresh_interval);
    _timer->start();
    _install_prompt_timer =
        make_timer([this](ui::Timer& timer) { _prompt_install_excel_addin_if_needed(&timer); },
                   _options.install_prompt_interval);
    _install_prompt_timer->start();
}

void TickwellMenuBar::set_server_callbacks(std::function<bool()> restart,
                                           std::function<void()> stop) {
    _restart_server = std::move(restart);
    _stop_server = std::move(stop);
}

void TickwellMenuBar::set_keeper_stop(std::function<void()> stop_keeper) {
    _stop_keeper = std::move(stop_keeper);
}

// Runs the change at once when already on the main thread, otherwise queues it. A caller on
// another thread therefore cannot count on the change having happened when this returns.
void TickwellMenuBar::_apply_on_main_thread(std::function<void()> change) {
    if (on_main_thread()) {
        change();
    } else {
        post(std::move(change));
    }
}

void TickwellMenuBar::notify_server_running() {
    _apply_on_main_thread([this]() {
        // Set inside the queued change, not before it, so that the flag is written on the main
        // thread, where _refresh reads it, and needs no lock.
        _server_running = true;
        _refresh();
    });
}

void TickwellMenuBar::notify_server_stopped() {
    _apply_on_main_thread([this]() {
        _server_running = false;
        _refresh();
    });
}

void TickwellMenuBar::_refresh() {
    const bool connected = _provider.is_connected();
    const std::size_t symbols = _provider.subscribed_symbols().size();
    const std::size_t clients = _server.client_count();
    const double elapsed = _options.clock->wall_seconds() - _server.start_time();
    // A wall clock set back before the start shows as no uptime.
    const long long uptime_seconds = elapsed > 0 ? static_cast<long long>(std::trunc(elapsed)) : 0;

    // A stopped local server takes precedence over the broker: the title shows the dash even while
    // the provider is connected. A filled circle means connected, an empty one disconnected.
    if (!_server_running) {
        set_title("Tickwell \u2014");
    } else {
        set_title(connected ? "Tickwell \u25cf" : "Tickwell \u25cb");
    }
    _status_item->set_label(_connection_label(connected));
    _symbols_item->set_label("Symbols: " + std::to_string(symbols));
    _clients_item->set_label("Excel clients: " + std::to_string(clients));
    _server_item->set_label(
        fmt::format("Local server: HTTP on 127.0.0.1:{}", server::LOCAL_SERVER_PORT));
    _uptime_item->set_label("Uptime: " + _uptime_label(uptime_seconds));
}

std::string TickwellMenuBar::_connection_label(bool connected) const {
    const std::string port = std::to_string(_provider.port());
    const std::string client_id = std::to_string(_provider.client_id());
    if (connected) return "IB Gateway: Connected on Port: " + port + " as Client ID: " + client_id;
    return "IB Gateway: Disconnected (Port: " + port + ", Client ID: " + client_id + ")";
}

std::string TickwellMenuBar::_uptime_label(long long total_seconds) {
    // Floor division, as for any whole number of seconds.
    auto floor_div = [](long long a, long long b) {
        return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
    };
    // For 3725 seconds this gives 62 minutes and 5 seconds left over, then 1 hour and 2 minutes:
    // "1h 2m 5s".
    long long minutes = floor_div(total_seconds, 60);
    const long long seconds = total_seconds - minutes * 60;
    const long long hours = floor_div(minutes, 60);
    minutes -= hours * 60;
    // Once there are hours, minutes and seconds are shown even when zero: 3600 gives "1h 0m 0s",
    // while 300 gives "5m 0s".
    if (hours != 0) {
        return std::to_string(hours) + "h " + std::to_string(minutes) + "m " +
               std::to_string(seconds) + "s";
    }
    if (minutes != 0) return std::to_string(minutes) + "m " + std::to_string(seconds) + "s";
    return std::to_string(seconds) + "s";
}

void TickwellMenuBar::_run_async_in_thread(std::function<asio::awaitable<void>()> coroutine,
                                           std::optional<std::chrono::milliseconds> join_timeout) {
    // Shared with the thread, because the thread may still need the promise after this method has
    // returned.
    auto ended = std::make_shared<std::promise<void>>();
    auto thread_end = ended->get_future();
    // The thread is detached, so nothing joins it later. Whatever the coroutine uses, `this`
    // included, must stay alive until it ends.
    std::thread([coroutine = std::move(coroutine), ended]() mutable {
        pthread_setname_np(pthread_self(), "menu-worker");
        try {
            auto loop = EventLoop::create("menu-worker");
            // Runs when the coroutine ends, normally or with an exception. It closes the loop in
            // both cases, so that run can return and the thread can end.
            asio::co_spawn(loop->executor(), coroutine(), [loop](std::exception_ptr error) {
                if (error) {
                    standard_error::print("Menu worker failed: {}\n", describe_exception(error));
                }
                loop->close();
            });
            loop->run();
        } catch (...) {
            // Catches what is thrown outside the coroutine, such as a failure to create the loop.
            // An exception that left the thread function would terminate the process.
            standard_error::print("Menu worker failed: {}\n",
                                  describe_exception(std::current_exception()));
        }
        // Reached after success and after a handled failure alike, so a waiting caller wakes early
        // in both cases and cannot tell them apart.
        ended->set_value();
    }).detach();
    // A time-out only ends the wait; the thread carries on. Without one the method returns at
    // once, as a future taken from a promise does not block when destroyed.
    if (join_timeout) thread_end.wait_for(*join_timeout);
}

}  // namespace tickwell::menubar
