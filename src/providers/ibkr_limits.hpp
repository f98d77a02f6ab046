#pragma once

#include <cstddef>

// Every bound of the broker provider on what it keeps and how long it waits.
namespace tickwell::providers::limits {

// How long a connection attempt may take to open the connection.
inline constexpr int CONNECT_TIMEOUT_SECONDS = 10;
// How long after a failed start a subscribe of the same instrument is refused at once.
inline constexpr double SUBSCRIBE_FAILURE_COOLDOWN_SECONDS = 0.25;

}  // namespace tickwell::providers::limits
