#pragma once

#include <chrono>

// Every bound of the broker provider on what it keeps and how long it waits. How long a
// connection attempt may take is the workstation client's (tws/limits.hpp).
namespace tickwell::providers::limits {

// How long after a failed start a subscribe of the same instrument is refused at once.
inline constexpr std::chrono::duration<double> SUBSCRIBE_FAILURE_COOLDOWN_SECONDS{0.25};

}  // namespace tickwell::providers::limits
