#pragma once

#include <chrono>
#include <cstddef>

// Every bound of our client of the workstation's API: how long the workstation may keep it
// waiting, and how fast the client may send.
namespace tickwell::tws::limits {

// How long the workstation may stay silent before the client gives up on it: a request that
// waits for an answer fails when nothing of the answer comes for this long (counted from the
// moment the request is written to the socket, not while it waits for its turn to leave, and
// again from each row of an answer that comes in rows); a message the workstation has begun
// and not finished, or a write it does not take, within it ends the connection.
inline constexpr std::chrono::seconds WORKSTATION_SILENCE_LIMIT{10};

// How many messages a second the client sends at most. The workstation allows 50 and drops
// clients that keep exceeding it; its clock is not ours, so the client keeps a margin.
inline constexpr std::size_t MAX_MESSAGES_PER_SECOND = 45;

// The longest message the protocol's length prefix may announce; a longer one ends the
// connection.
inline constexpr std::size_t MAX_MESSAGE_LENGTH = 0xFFFFFF;

}  // namespace tickwell::tws::limits
