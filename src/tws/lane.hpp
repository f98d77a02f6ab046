#pragma once

#include <cstdint>

namespace tickwell::tws {

// Whose request a message is. Messages of different lanes take turns on the paced line to the
// workstation, so one lane's backlog never holds up another's next message for long. Lane 0
// is the client owner's own work (the requests again at connect, say).
using Lane = std::uint64_t;
inline constexpr Lane OWN_LANE = 0;

}  // namespace tickwell::tws
