#pragma once

#include <chrono>
#include <cstddef>

// Every bound of our client of the workstation's API: how long the workstation may keep it
// waiting, how fast the client may send, and how much may wait to be sent.
namespace tickwell::tws::limits {

// How long a connection attempt may take, unless its caller gives another limit.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

// How long the workstation may stay silent before the client gives up on it: a request that
// waits for an answer fails when nothing of the answer comes for this long, and a message the
// workstation has begun and not finished, or a write it does not take, within it ends the
// connection.
//
// A request's limit starts when it has been written (it has left our queue for the socket),
// and again from each row of an answer that comes in rows: it times the workstation, never our
// own line. The wait in our line before that is bounded by the turns the lanes take (see
// SendQueue): at most one turn of every other lane with something queued per message ahead in
// the request's own lane, and one more; and a lane's backlog is bounded (see
// MAX_QUEUED_REQUESTS_PER_LANE). With hundreds of busy lanes one round of the line takes
// longer than this limit, so the limit cannot include it.
inline constexpr std::chrono::seconds WORKSTATION_SILENCE_LIMIT{10};

// How many messages a second the client sends at most. The workstation allows 50 and drops
// clients that keep exceeding it; its clock is not ours, so the client keeps a margin.
inline constexpr std::size_t MAX_MESSAGES_PER_SECOND = 45;

// How many requests of one lane may wait to be sent; a request beyond it is refused at once.
// Cancels are never refused: refusing one would leave a stream running at the workstation that
// nobody holds, and there are never more of them than streams.
//
// What bounds each lane in total:
// - A client's lane (the provider gives each connection of the local server its own): this
//   bound for its requests, and its cancels by the streams that exist. A connection's messages
//   are handled one at a time and each awaits its answer, so its lane holds a handful of
//   requests in ordinary use; the largest burst is one message that subscribes many accounts
//   (a request or two each), and 256 leaves room for more than a hundred of those at once. A
//   waiting message takes some 200 bytes, so 256 connections with full lanes hold about 13 MB.
// - The owner's own lanes (0, and one for each requester on whose behalf it requests every
//   registered name again at each connect, see own_lane_for), are not bounded here but by the
//   provider's registration caps: a qualification and at most two streams for
//   each of 2,000 instruments, an update stream and a P&L for each of 1,000 accounts, the
//   account summary and the positions: about 8,000 messages, three minutes of the paced line.
inline constexpr std::size_t MAX_QUEUED_REQUESTS_PER_LANE = 256;

// The longest message the protocol's length prefix may announce; a longer one ends the
// connection.
inline constexpr std::size_t MAX_MESSAGE_LENGTH = 0xFFFFFF;

// How many bytes one read from the workstation's socket takes at most.
inline constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

}  // namespace tickwell::tws::limits
