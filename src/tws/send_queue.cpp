/*
 * Shares one line among lanes by round robin. A lane is in _lanes exactly while it has messages,
 * and then stands once in _turns; push() adds it to both and _remove() takes it out of both. With
 * two messages in lane A and then one in B, pop() gives A, B, A.
 */
#include "tws/send_queue.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tickwell::tws {

SendTicket SendQueue::push(Lane lane, std::string bytes, MessageKind kind,
                           WrittenHandler on_written) {
    auto [found, added] = _lanes.try_emplace(lane);
    LaneQueue& queue = found->second;
    if (added) _turns.push_back(lane);
    // Numbers start at 1, since 0 marks the empty ticket, and they rise across all lanes, which
    // keeps each lane's entries sorted for the binary search in withdraw().
    const SendTicket ticket{lane, ++_last_number};
    queue.entries.push_back(Entry{ticket.number, kind, {std::move(bytes), std::move(on_written)}});
    if (kind == MessageKind::request) ++queue.requests;
    return ticket;
}

bool SendQueue::withdraw(const SendTicket& ticket) {
    if (!ticket) return false;
    const auto lane = _lanes.find(ticket.lane);
    if (lane == _lanes.end()) return false;
    auto& entries = lane->second.entries;
    const auto entry = std::lower_bound(
        entries.begin(), entries.end(), ticket.number,
        [](const Entry& queued, std::uint64_t number) { return queued.number < number; });
    if (entry == entries.end() || entry->number != ticket.number) return false;
    _remove(lane, entry);
    return true;
}

SendQueue::Message SendQueue::pop() {
    const Lane next = _turns.front();
    const auto lane = _lanes.find(next);
    // Moved out first, because _remove() destroys the entry.
    Message message = std::move(lane->second.entries.front().message);
    // The lane's next turn comes after every other lane's.
    _turns.pop_front();
    _turns.push_back(next);
    _remove(lane, lane->second.entries.begin());
    return message;
}

void SendQueue::_remove(Lanes::iterator lane, std::deque<Entry>::iterator entry) {
    LaneQueue& queue = lane->second;
    // Read the kind before the erase, which invalidates the iterator.
    if (entry->kind == MessageKind::request) --queue.requests;
    queue.entries.erase(entry);
    if (queue.entries.empty()) {
        // A lane that has sent its last message is the last in turn.
        _turns.erase(std::prev(std::find(_turns.rbegin(), _turns.rend(), lane->first).base()));
        _lanes.erase(lane);
    }
}

std::size_t SendQueue::requests(Lane lane) const {
    const auto found = _lanes.find(lane);
    return found == _lanes.end() ? 0 : found->second.requests;
}

void SendQueue::clear() {
    // _last_number goes on counting, so a ticket from before the clear cannot match a later
    // message.
    _lanes.clear();
    _turns.clear();
}

}  // namespace tickwell::tws
