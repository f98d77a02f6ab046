#pragma once

#include "common/event_loop.hpp"
#include "server/tickwell_server.hpp"

#include <memory>

namespace tickwell::server {

// Reaches into a TickwellServer for what its public face does not show.
struct TickwellServerTestAccess {
    static std::shared_ptr<EventLoop> recorded_loop(const TickwellServer& server) {
        return server._recorded_loop();
    }
    // Only while no server loop runs.
    static const HoldBook& holds(const TickwellServer& server) { return server._holds; }
};

}  // namespace tickwell::server
