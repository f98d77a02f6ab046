#pragma once

#include "common/log.hpp"

#include <string_view>

namespace tickwell::tws {

// The one logger of the broker client; the logging set-up holds it at WARNING.
inline constexpr std::string_view LOGGER_NAME = "tws";

inline log::Logger& logger() { return log::get(LOGGER_NAME); }

}  // namespace tickwell::tws
