#include "server/http/client_memory_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace tickwell::server::http {

ClientMemoryBudget::Share::Share(std::shared_ptr<ClientMemoryBudget> budget)
    : _budget(std::move(budget)) {}

ClientMemoryBudget::Share::Share(Share&& other) noexcept
    : _budget(std::move(other._budget)),
      _bytes(std::exchange(other._bytes, 0)),
      _frame(std::exchange(other._frame, nullptr)) {}

ClientMemoryBudget::Share::~Share() {
    if (!_budget) return;
    if (_frame) _budget->_leave_frame(_frame);
    _budget->_give_back(_bytes);
}

bool ClientMemoryBudget::Share::hold(std::size_t bytes) {
    ClientMemoryBudget& budget = *_budget;
    if (bytes > _bytes && budget._held + (bytes - _bytes) > budget._limit) return false;
    budget._held -= _bytes;
    budget._take(bytes);
    _bytes = bytes;
    return true;
}

std::optional<ClientMemoryBudget::Share> ClientMemoryBudget::hold_frame(const std::string& frame,
                                                                        std::size_t entry_bytes,
                                                                        bool regardless) {
    const auto held = _frames.find(&frame);
    const std::size_t added = entry_bytes + (held == _frames.end() ? frame.size() : 0);
    if (!regardless && _held + added > _limit) return std::nullopt;
    Holders& holders = held == _frames.end() ? _frames[&frame] : held->second;
    if (holders.places++ == 0) {
        holders.bytes = frame.size();
        _take(frame.size());
    }
    Share share(shared_from_this());
    share._frame = &frame;
    share._bytes = entry_bytes;
    _take(entry_bytes);
    return share;
}

void ClientMemoryBudget::_take(std::size_t bytes) {
    _held += bytes;
    _peak = std::max(_peak, _held);
}

void ClientMemoryBudget::_leave_frame(const std::string* frame) {
    const auto held = _frames.find(frame);
    if (--held->second.places > 0) return;
    const std::size_t bytes = held->second.bytes;
    _frames.erase(held);
    _give_back(bytes);
}

void ClientMemoryBudget::_give_back(std::size_t bytes) {
    _held -= bytes;
    if (_held == 0 && _peak >= RETURN_AFTER_BYTES) {
        _peak = 0;
        malloc_trim(0);
    }
}

}  // namespace tickwell::server::http
