#pragma once

#include <cstdint>

namespace tickwell::tws {

// Whose request a message is. Messages of different lanes take turns on the paced line to the
// workstation, so one lane's backlog holds up another's next message by one turn at most
// (SendQueue states how long a message waits). Lane 0 is the client owner's own work.
using Lane = std::uint64_t;
inline constexpr Lane OWN_LANE = 0;

// The owner's own lane for the work it does on behalf of `requester` (the names requested again
// at connect for whoever registered them): it takes turns with that requester's own lane and
// every other, and like lane 0 it is not bounded, since what it carries is bounded by what is
// registered.
inline constexpr Lane OWN_LANES = Lane{1} << 63;
constexpr Lane own_lane_for(Lane requester) noexcept { return requester | OWN_LANES; }
constexpr bool is_own_lane(Lane lane) noexcept {
    return lane == OWN_LANE || (lane & OWN_LANES) != 0;
}

}  // namespace tickwell::tws
