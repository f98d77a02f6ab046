/*
 * Builds the application's parts in dependency order and then hands the calling thread to the menu
 * bar. Logging comes first, then the broker loop and provider, the server on top of the provider,
 * the menu bar on top of both, and the service that runs the server. The menu's callbacks and the
 * first start share one path, which also starts the broker keeper once the local server is up.
 */
#include "app/host.hpp"

#include "app/keeper.hpp"
#include "app/local_server_service.hpp"
#include "app/logging_setup.hpp"
#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "menubar/menubar.hpp"
#include "providers/ibkr_provider.hpp"
#include "server/local_setup.hpp"
#include "server/tickwell_server.hpp"
#include "ui/default_backend.hpp"

namespace tickwell::app {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get("__main__"); }

fs::path program_file() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    // An empty path stands for a link that could not be read.
    return error ? fs::path() : self;
}

// Everything start-up builds, kept for the life of the process.
struct Host {
    std::shared_ptr<EventLoop> broker_loop;
    std::unique_ptr<providers::IBKRProvider> provider;
    std::unique_ptr<server::TickwellServer> tickwell_server;
    std::unique_ptr<menubar::TickwellMenuBar> menubar;
    std::unique_ptr<LocalServerService> local_server;
    bool ib_loop_started = false;
    // Until the keeper starts this is a stop of its own that ends nothing; the keeper's stop then
    // replaces it.
    KeeperStop keeper_stop;

    // Starts the keeper after the first successful start of the local server.
    bool _start_ib_when_server_ready(const std::function<bool()>& start_server) {
        const bool started = start_server();
        // If the first start fails, say on a taken port, a later restart from the menu gets here
        // and starts the keeper. The flag keeps further restarts from starting a second one beside
        // it.
        if (started && !ib_loop_started) {
            keeper_stop = detail::_start_ib_loop(*provider, broker_loop);
            ib_loop_started = true;
        }
        return started;
    }
};

}  // namespace

void run_host(HostOptions options) {
    detail::_setup_logging(server::local_setup::log_path());
    logger().info("Tickwell starting \u2026");
    const fs::path base_path = options.resource_dir
                                   ? *options.resource_dir
                                   : server::local_setup::bundled_resource_dir(program_file());

    // Never destroyed: the broker and server threads use these until the process ends.
    auto* host = new Host();
    // The broker loop runs for the whole process, so that every connect, whoever asks for it
    // first, leaves the provider on a loop that keeps serving it.
    host->broker_loop = EventLoop::start_thread("ib-connect");
    providers::IBKRSettings settings;
    settings.host = detail::LOCALHOST;
    settings.port = options.ib_port;
    settings.client_id = detail::IB_CLIENT_ID;
    host->provider = std::make_unique<providers::IBKRProvider>(settings);
    // Set before the server and the menu bar receive the provider, so neither can connect it
    // without this loop.
    host->provider->use_broker_loop(host->broker_loop);

    host->tickwell_server = std::make_unique<server::TickwellServer>(
        *host->provider, server::TickwellServer::Options{base_path});

    menubar::TickwellMenuBar::Options menubar_options;
    menubar_options.backend = options.backend ? options.backend : ui::make_default_backend();
    host->menubar = std::make_unique<menubar::TickwellMenuBar>(
        *host->provider, *host->tickwell_server, base_path, menubar_options);

    LocalServerService::Options service_options;
    service_options.port = options.ws_port;
    host->local_server = std::make_unique<LocalServerService>(*host->tickwell_server,
                                                              *host->menubar, service_options);

    host->menubar->set_server_callbacks(
        [host]() {
            return host->_start_ib_when_server_ready(
                [host]() { return host->local_server->restart(); });
        },
        [host]() { host->local_server->stop(); });
    // Looks the stop up when called, not now: the keeper's own stop is assigned later, on the
    // first successful start.
    host->menubar->set_keeper_stop([host]() { host->keeper_stop.stop(); });
    if (options.on_menubar_built) options.on_menubar_built(*host->menubar);

    // The result is not needed: after a failed start the menu bar still runs, and its restart
    // callback can try again.
    host->_start_ib_when_server_ready([host]() { return host->local_server->start(); });

    logger().info("Starting menu bar (main thread)");
    host->menubar->run();
}

}  // namespace tickwell::app
