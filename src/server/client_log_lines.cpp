#include "server/client_log_lines.hpp"

#include "common/log.hpp"

namespace tickwell::server {

namespace {

log::Logger& logger() { return log::get("server"); }

}  // namespace

// The rates are never destroyed: the server loop may log while the process ends.
log::LineRate& request_lines() {
    static auto* rate =
        new log::LineRate(log::client_lines(logger(), log::Level::Info, "HTTP request"));
    return *rate;
}

log::LineRate& item_failure_lines() {
    static auto* rate =
        new log::LineRate(log::client_lines(logger(), log::Level::Warning, "item error"));
    return *rate;
}

log::LineRate& connection_lines() {
    static auto* rate =
        new log::LineRate(log::client_lines(logger(), log::Level::Info, "WebSocket connection"));
    return *rate;
}

}  // namespace tickwell::server
