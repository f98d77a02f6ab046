#pragma once

#include "common/log.hpp"

namespace tickwell::providers::detail {

// The broker provider's logger, looked up once: loggers live as long as the process, and the
// ticker handler must not search the registry under its lock for every update.
inline log::Logger& logger() {
    static log::Logger& instance = log::get("providers.ibkr");
    return instance;
}

}  // namespace tickwell::providers::detail
