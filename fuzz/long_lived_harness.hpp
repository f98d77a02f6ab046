#pragma once

#include "common/log.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tickwell::fuzz {

// Log records from `level` up are formatted, client text escaped included, and written
// nowhere.
inline void log_nowhere(log::Level level) {
    log::set_root_sinks({});
    log::set_root_level(level);
}

// Feeds the input, as text, to one `Harness` that is built at the first input and serves the
// whole run. The result for LLVMFuzzerTestOneInput.
template <class Harness>
int feed_long_lived(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    harness.feed(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

}  // namespace tickwell::fuzz
