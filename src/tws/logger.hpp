#pragma once

#include "common/log.hpp"

#include <string_view>

namespace tickwell::tws {

// The one logger of the broker client; the logging set-up holds it at WARNING.
inline constexpr std::string_view LOGGER_NAME = "tws";

// Looked up once: loggers live as long as the process.
inline log::Logger& logger() {
    static log::Logger& instance = log::get(LOGGER_NAME);
    return instance;
}

}  // namespace tickwell::tws
