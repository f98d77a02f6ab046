#include "server/tickwell_server.hpp"

// Handlers installed in the provider's callback slots. They run on the provider's thread
// and must return quickly. Until pushes to clients are in place, every event is dropped,
// as it is while no client has connected.
namespace tickwell::server {

void TickwellServer::_on_tick(const std::string&, Json) {}
void TickwellServer::_on_account(const std::string&, Json) {}
void TickwellServer::_on_pnl_subscription(const std::string&, Json) {}
void TickwellServer::_on_position(const std::string&, const std::string&, Json) {}
void TickwellServer::_on_provider_connected() {}
void TickwellServer::_on_provider_disconnected() {}

}  // namespace tickwell::server
