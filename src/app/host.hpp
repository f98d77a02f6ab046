#pragma once

#include "server/local_port.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tickwell::ui {
class Backend;
}
namespace tickwell::menubar {
class TickwellMenuBar;
}

namespace tickwell::app {

namespace detail {
inline constexpr int IB_PORT = 7496;
inline constexpr int IB_CLIENT_ID = 1;
}  // namespace detail

// What start-up may be given instead of the product's own values (tests).
struct HostOptions {
    unsigned short ws_port = server::LOCAL_SERVER_PORT;
    int ib_port = detail::IB_PORT;
    // The status-bar backend; by default the console on a terminal, else headless.
    std::shared_ptr<ui::Backend> backend;
    // The resource folder; by default the one found beside the program.
    std::optional<std::filesystem::path> resource_dir;
    // Called on the main thread once the menu bar is built.
    std::function<void(menubar::TickwellMenuBar&)> on_menubar_built;
};

// Starts the whole application on the calling thread, which becomes its main thread, and runs
// the menu bar until the user quits. The provider, server, menu bar and local server service
// live for the rest of the process: the broker and server threads keep using them, so they are
// never destroyed. An error of start-up propagates.
void run_host(HostOptions options = {});

}  // namespace tickwell::app
