#pragma once

#include "common/clock.hpp"
#include "providers/base.hpp"
#include "ui/app.hpp"
#include "ui/file_opener.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tickwell::server {
class TickwellServer;
}

namespace tickwell::menubar {

// The application's user interface: one status item whose title shows whether the local
// server runs and the broker is connected, five status lines and the user's commands.
// Built, refreshed and driven on the main thread.
class TickwellMenuBar : public ui::App {
public:
    struct Options {
        std::shared_ptr<ui::Backend> backend;
        std::shared_ptr<const Clock> clock = system_clock();
        std::shared_ptr<ui::FileOpener> opener;
        std::chrono::milliseconds refresh_interval{2000};
        std::chrono::milliseconds install_prompt_interval{1000};
        // How long Quit waits for the broker disconnect.
        std::chrono::milliseconds quit_disconnect_wait{3000};
    };

    // `base_path` is the resource folder; without one, the folder found for this program.
    TickwellMenuBar(providers::MarketDataProvider& provider, server::TickwellServer& server,
                    std::optional<std::filesystem::path> base_path, Options options);

    // The host's hooks: restart the local server (true when it runs again) and stop it.
    void set_server_callbacks(std::function<bool()> restart, std::function<void()> stop);
    // The host's hook that ends the broker connection keeper for good. Quit calls it before
    // its disconnect, so that nothing connects to the broker again afterwards.
    void set_keeper_stop(std::function<void()> stop_keeper);

    // From the local server service, on any thread; applied on the main thread in order.
    void notify_server_running();
    void notify_server_stopped();

private:
    friend struct TickwellMenuBarTestAccess;

    // The menu shows the state of the moment it opens, not that of the last refresh.
    void _menu_will_open() override { _refresh(); }
    void _refresh();
    std::string _connection_label(bool connected) const;
    static std::string _uptime_label(long long total_seconds);

    // Runs `coroutine` on a new daemon thread with a loop of its own. With a join time-out,
    // waits for that thread at most so long.
    void _run_async_in_thread(std::function<boost::asio::awaitable<void>()> coroutine,
                              std::optional<std::chrono::milliseconds> join_timeout = std::nullopt);

    // Connection, server, symbol list, log and quit actions.
    void _on_reconnect();
    void _do_reconnect();
    boost::asio::awaitable<void> _async_reconnect();
    void _restart_local_server();
    void _show_symbols();
    void _open_log();
    void _quit();

    // Add-in actions and the first-run offer.
    void _install_excel_addin();
    void _install_excel_addin_and_alert(const std::string& title = "Install / Repair Excel Add-in");
    void _remove_excel_addin();
    void _prompt_install_excel_addin_if_needed(ui::Timer* timer);

    // Diagnostics export; returns the file written.
    std::filesystem::path _export_diagnostics();
    static std::filesystem::path _diagnostics_dir();
    // The export's record.
    Json _diagnostics_record() const;

    void _apply_on_main_thread(std::function<void()> change);

    providers::MarketDataProvider& _provider;
    server::TickwellServer& _server;
    const std::filesystem::path _base_path;
    Options _options;
    bool _server_running = false;
    std::function<bool()> _restart_server;
    std::function<void()> _stop_server;
    std::function<void()> _stop_keeper;
    bool _prompted_excel_install = false;

    std::shared_ptr<ui::MenuItem> _status_item;
    std::shared_ptr<ui::MenuItem> _symbols_item;
    std::shared_ptr<ui::MenuItem> _clients_item;
    std::shared_ptr<ui::MenuItem> _server_item;
    std::shared_ptr<ui::MenuItem> _uptime_item;
    std::shared_ptr<ui::Timer> _timer;
    std::shared_ptr<ui::Timer> _install_prompt_timer;
};

}  // namespace tickwell::menubar
