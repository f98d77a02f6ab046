#pragma once

#include "tws/lane.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace tickwell::tws {

// Where a queued message stands, as told to the one who queued it.
enum class SendProgress {
    next_in_lane,  // it is the next message of its lane to leave
    written,       // it has left the queue for the socket
};
using ProgressHandler = std::function<void(SendProgress)>;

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
// messages leave in the order they came. A message's progress handler learns, synchronously and
// once, when the message becomes the next of its lane (at once when its lane had nothing
// queued); the handler must not use the queue. That it has left is for the one who pops it to
// tell.
class SendQueue {
public:
    struct Message {
        std::string bytes;
        ProgressHandler on_progress;
    };

    SendTicket push(Lane lane, std::string bytes, MessageKind kind, ProgressHandler on_progress);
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
    static void _announce_next(LaneQueue& lane);

    Lanes _lanes;
    std::deque<Lane> _turns;  // the lanes with something queued, the next to send first
    std::uint64_t _last_number = 0;
};

}  // namespace tickwell::tws
