#include "server/client_log_lines.hpp"

#include "common/log.hpp"

namespace tickwell::server {

namespace {

log::Logger& logger() { return log::get("server"); }

}  // namespace

// The rates are never destroyed: the server loop may log while the process ends.
log::LineRate& request_lines() {
    static auto* rate =
        new log::LineRate(log::limits::CLIENT_LINES_PER_SECOND, [](std::uint64_t count) {
            logger().info("{} HTTP request lines were not logged (more than {} a second)", count,
                          log::limits::CLIENT_LINES_PER_SECOND);
        });
    return *rate;
}

log::LineRate& item_failure_lines() {
    static auto* rate =
        new log::LineRate(log::limits::CLIENT_LINES_PER_SECOND, [](std::uint64_t count) {
            logger().warning("{} item error lines were not logged (more than {} a second)", count,
                             log::limits::CLIENT_LINES_PER_SECOND);
        });
    return *rate;
}

log::LineRate& connection_lines() {
    static auto* rate =
        new log::LineRate(log::limits::CLIENT_LINES_PER_SECOND, [](std::uint64_t count) {
            logger().info("{} WebSocket connection lines were not logged (more than {} a second)",
                          count, log::limits::CLIENT_LINES_PER_SECOND);
        });
    return *rate;
}

}  // namespace tickwell::server
