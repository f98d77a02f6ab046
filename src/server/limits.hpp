#pragma once

#include <chrono>
#include <cstddef>

// Every bound that the local server puts on what clients (any local process, any web page the
// user visits) can make it hold, and for how long. The serving layer and the server take their
// defaults from here (the serving layer's through http::ServerOptions, where tests may pass
// others); the linger limits and the close reason's length are fixed.
namespace tickwell::server::limits {

// --- connections ---------------------------------------------------------------------------

// Open connections, HTTP and WebSocket together; one more is closed as soon as it is accepted.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// How long a failed accept (out of file descriptors, say) waits before the next try.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{100};

// --- HTTP requests ---------------------------------------------------------------------------

// Time a kept-alive connection may stay without a new request.
inline constexpr std::chrono::milliseconds HTTP_KEEP_ALIVE_IDLE{5000};
// Time for a request's header (and small body) to arrive once it has begun, and for its answer
// to be written.
inline constexpr std::chrono::milliseconds HTTP_HEADER_TIME{10000};
inline constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
// A connection refused for its request stops sending, then reads and drops what its peer still
// sends, for at most this long and this much, so that the refusal is not lost to a reset.
inline constexpr std::chrono::milliseconds LINGER_TIME{1000};
inline constexpr std::size_t LINGER_MAX_BYTES = 1 << 20;

// --- WebSocket messages from clients --------------------------------------------------------

// One message; also what is read ahead of its handler.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1 << 20;
// Deepest nesting of arrays and objects in a client frame.
inline constexpr int MAX_FRAME_DEPTH = 32;
// Longest symbol, account or field text, in bytes, that a subscribe may name.
inline constexpr std::size_t MAX_NAME_BYTES = 256;
// A message longer than this takes turns with the large messages of other connections before
// its handling starts.
inline constexpr std::size_t LARGE_MESSAGE_BYTES = 64 * 1024;
// The most that a read adds to a message at a time, so that the memory a message holds follows
// what has arrived, not what a frame header announces; and so that, while many clients send at
// once, a round of the server loop over all of them stays short.
inline constexpr std::size_t READ_CHUNK_BYTES = 16 * 1024;

// --- what clients can register ----------------------------------------------------------------

// Distinct names that the holds of all connections together may name, whether the workstation
// is connected or not: what the provider is asked to register, and to request again at every
// connect, goes through these holds.
inline constexpr std::size_t MAX_INSTRUMENTS = 2000;         // symbol keys
inline constexpr std::size_t MAX_ACCOUNTS = 1000;            // account keys
inline constexpr std::size_t MAX_POSITION_INTERESTS = 1000;  // (account key, interest) pairs
// Fields (account tags) that one connection may request: of one account, and of all accounts
// together. Each connection's requests are its own; what the provider is asked for is what the
// connections request together.
inline constexpr std::size_t MAX_ACCOUNT_FIELDS = 64;
inline constexpr std::size_t MAX_CONNECTION_FIELDS = 512;
// Fields that all connections together may request, counted once for each connection that
// requests one, since each connection's requests are kept apart: at MAX_NAME_BYTES a name, with
// their bookkeeping here and at the provider, they hold about 5 MiB.
inline constexpr std::size_t MAX_REQUESTED_FIELDS = 4096;

// --- memory held for clients ----------------------------------------------------------------

// Bytes that all connections may hold together on behalf of their clients: messages from
// their first byte until their handling has ended, and WebSocket frames and HTTP replies until
// they have been written or dropped. When a hold would pass it, a connection is closed (1009
// for a WebSocket connection): the one that holds the most of messages not yet handed to their
// handler, or when none holds more of them than the asking one, the one that holds the most of
// all (messages at their size, frames not yet written).
inline constexpr std::size_t CLIENT_MEMORY_BUDGET_BYTES = 64 << 20;
// A message that is being handled is held several times over: as text and parsed, as the items
// and keys taken from it, in the provider's copies of them, and echoed in its reply. From its
// hand-over to the handler it counts this many times its size in the total; its connection is
// still judged by its size alone.
inline constexpr std::size_t HANDLING_WEIGHT = 8;
// Once the budget's total has fallen to a quarter of its peak, after a peak of at least this,
// the memory freed is given back to the system.
inline constexpr std::size_t MEMORY_RETURN_PEAK_BYTES = 16 << 20;
inline constexpr std::size_t MEMORY_RETURN_DIVISOR = 4;

// --- frames to clients ------------------------------------------------------------------------

// Bytes that may wait in one connection's send queue; a peer that lets more pile up is dropped.
inline constexpr std::size_t MAX_QUEUED_BYTES = 8 << 20;
// Time within which each frame must have been written, from its hand-over.
inline constexpr std::chrono::milliseconds SEND_TIME_LIMIT{5000};
// Without a frame from the peer for half of this, a ping goes out; without any answer for the
// whole of it, the connection is closed.
inline constexpr std::chrono::milliseconds WEBSOCKET_IDLE_LIMIT{40000};
// How long a connection has to finish the closing handshake before the server closes the
// socket itself. At a stop, connections close side by side, so stuck peers hold it up for this
// long at most, besides their handlers' clean-ups: well under the 3 seconds for which a restart
// waits for the old server.
inline constexpr std::chrono::milliseconds WEBSOCKET_CLOSE_GRACE{1000};
// The longest reason that a close frame holds (besides its two bytes of code), as the WebSocket
// protocol fixes it.
inline constexpr std::size_t CLOSE_REASON_BYTES = 123;

}  // namespace tickwell::server::limits
