#pragma once

#include "menubar/menubar.hpp"

#include <string>

namespace tickwell::menubar {

// Reaches into the menu bar for what its public face does not show.
struct TickwellMenuBarTestAccess {
    static void refresh(TickwellMenuBar& menubar) { menubar._refresh(); }
    static std::string uptime_label(long long total_seconds) {
        return TickwellMenuBar::_uptime_label(total_seconds);
    }
    static void quit(TickwellMenuBar& menubar) { menubar._quit(); }
    static void prompt_install_excel_addin_if_needed(TickwellMenuBar& menubar) {
        menubar._prompt_install_excel_addin_if_needed(nullptr);
    }
    static bool server_running(const TickwellMenuBar& menubar) { return menubar._server_running; }
};

}  // namespace tickwell::menubar
