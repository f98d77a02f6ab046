#pragma once

#include "common/log_rate.hpp"

// The log lines that clients cause at will, bounded per second and kind; lines of other
// kinds are never bounded.
namespace tickwell::server {

// "HTTP %s %s", one line per request.
log::LineRate& request_lines();
// The failures of a client's items: subscribes and unsubscribes of symbols, accounts and
// positions, and the unsubscribes of a connection's clean-up.
log::LineRate& item_failure_lines();
// A WebSocket connection's start, end and error.
log::LineRate& connection_lines();

}  // namespace tickwell::server
