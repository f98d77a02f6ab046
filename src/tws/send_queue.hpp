#pragma once

#include "tws/lane.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace tickwell::tws {

// Called once when a queued message has left the queue for the socket.
using WrittenHandler = std::function<void()>;

// A request counts against its lane's bound; a cancel does not.
enum class MessageKind { request, cancel };

// Names one queued message, to take it back while it waits. The empty ticket names none.
struct SendTicket {
    Lane lane = OWN_LANE;
    std::uint64_t number = 0;

    explicit operator bool() const noexcept { return number != 0; }
};

// The messages waiting for the line, one queue per lane. The lanes with something queued take
// turns, one message each, in the order in which they got something to send; within a lane,
// messages leave in the order they came.
//
// How long a message waits here: a message with k messages ahead of it in its own lane leaves
// at its lane's (k + 1)-th turn from now, and before each of those turns every other lane with
// something queued sends at most one message. So it waits for at most one turn of every other
// busy lane per message ahead of it in its own lane, and one more: about (k + 1) x (busy lanes)
// slots of the paced line. A lane that starts to queue waits behind every lane already in turn;
// a lane keeps its place when a message of its own is taken back, and one that has nothing left
// leaves the turns and starts again at the end, so taking messages back never earns a lane an
// extra turn or costs another lane one.
//
// A message's written handler is for the one who pops it to call; the queue never calls it.
class SendQueue {
public:
    struct Message {
        std::string bytes;
        WrittenHandler on_written;
    };

    SendTicket push(Lane lane, std::string bytes, MessageKind kind, WrittenHandler on_written);
    // Takes a message back while it waits; false when it has left or was never queued.
    bool withdraw(const SendTicket& ticket);
    // The next message in turn; the queue must not be empty.
    Message pop();

    bool empty() const noexcept { return _turns.empty(); }
    // How many requests of `lane` wait.
    std::size_t requests(Lane lane) const;
    // Drops every message; no handler is called.
    void clear();

private:
    struct Entry {
        std::uint64_t number;
        MessageKind kind;
        Message message;
    };
    struct LaneQueue {
        std::deque<Entry> entries;  // by number
        std::size_t requests = 0;
    };
    using Lanes = std::unordered_map<Lane, LaneQueue>;

    // Takes `entry` out of its lane, which leaves the turns once it has nothing left.
    void _remove(Lanes::iterator lane, std::deque<Entry>::iterator entry);

    Lanes _lanes;
    std::deque<Lane> _turns;  // the lanes with something queued, the next to send first
    std::uint64_t _last_number = 0;
};

}  // namespace tickwell::tws
