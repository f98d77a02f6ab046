#include "server/http/client_memory_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace tickwell::server::http {

// --- Holder ------------------------------------------------------------------------------

ClientMemoryBudget::Holder::~Holder() {
    _budget->_holders.erase(this);
    _budget->_waiting.erase(this);
}

ClientMemoryBudget::Share ClientMemoryBudget::Holder::share() { return Share(shared_from_this()); }

std::optional<ClientMemoryBudget::Share> ClientMemoryBudget::Holder::hold_frame(
    const std::string& frame, std::size_t entry_bytes, bool regardless) {
    ClientMemoryBudget& budget = *_budget;
    // One lookup per place: a broadcast takes a place for every client. Admitting changes no
    // frame's entry (a connection told to close closes in a step of its own).
    auto held = budget._frames.find(&frame);
    const bool new_frame = held == budget._frames.end();
    const std::size_t added = entry_bytes + (new_frame ? frame.size() : 0);
    const std::size_t own = entry_bytes + frame.size();
    // A connection told to close takes nothing more, whatever it is asked to send.
    const Room room = budget._admit(*this, added, own);
    if (_evicted || (room == Room::refused && !regardless)) return std::nullopt;
    if (new_frame) {
        held = budget._frames.emplace(&frame, Holders{0, frame.size()}).first;
        budget._take(frame.size());
    }
    ++held->second.places;
    budget._take(entry_bytes);
    budget._credit(*this, own, own);
    Share share(shared_from_this());
    share._frame = &frame;
    share._bytes = entry_bytes;
    share._held = share._judged = own;
    return share;
}

// --- Share -------------------------------------------------------------------------------

ClientMemoryBudget::Share::Share(Share&& other) noexcept
    : _holder(std::move(other._holder)),
      _bytes(std::exchange(other._bytes, 0)),
      _held(std::exchange(other._held, 0)),
      _judged(std::exchange(other._judged, 0)),
      _frame(std::exchange(other._frame, nullptr)) {}

ClientMemoryBudget::Share::~Share() {
    if (!_holder) return;
    ClientMemoryBudget& budget = *_holder->_budget;
    budget._debit(*_holder, _held, _judged);
    if (_frame) budget._leave_frame(_frame);
    budget._give_back(_bytes);
}

ClientMemoryBudget::Room ClientMemoryBudget::Share::hold(std::size_t bytes, std::size_t weight) {
    ClientMemoryBudget& budget = *_holder->_budget;
    const std::size_t total = bytes * weight;
    if (total > _bytes || bytes > _judged) {
        const Room room = budget._admit(*_holder, total > _bytes ? total - _bytes : 0,
                                        bytes > _judged ? bytes - _judged : 0);
        if (room == Room::coming) budget._waiting.insert(_holder.get());
        if (room != Room::taken) return room;
    }
    budget._debit(*_holder, _held, _judged);
    budget._credit(*_holder, total, bytes);
    const std::size_t before = std::exchange(_bytes, total);
    _held = total;
    _judged = bytes;
    if (total >= before) {
        budget._take(total - before);
    } else {
        budget._give_back(before - total);
    }
    return Room::taken;
}

// --- ClientMemoryBudget ------------------------------------------------------------------

std::shared_ptr<ClientMemoryBudget::Holder> ClientMemoryBudget::holder() {
    std::shared_ptr<Holder> account(new Holder(shared_from_this()));
    _holders.insert(account.get());
    return account;
}

ClientMemoryBudget::Room ClientMemoryBudget::_admit(Holder& holder, std::size_t added,
                                                    std::size_t judged) {
    if (holder._evicted) return Room::refused;
    while (_staying() + added > _limits.total) {
        Holder* most = nullptr;
        for (Holder* other : _holders) {
            if (other != &holder && !other->_evicted &&
                (most == nullptr || other->_judged > most->_judged)) {
                most = other;
            }
        }
        if (most == nullptr || most->_judged <= holder._judged + judged) break;
        _evict(*most);
    }
    if (_total + added <= _limits.total) return Room::taken;
    return _staying() + added <= _limits.total ? Room::coming : Room::refused;
}

void ClientMemoryBudget::_evict(Holder& holder) {
    holder._evicted = true;
    _leaving += holder._held;
    if (auto evict = std::exchange(holder._evict, nullptr)) evict();
}

std::size_t ClientMemoryBudget::_staying() const noexcept {
    return _total > _leaving ? _total - _leaving : 0;
}

void ClientMemoryBudget::_credit(Holder& holder, std::size_t held, std::size_t judged) {
    holder._held += held;
    holder._judged += judged;
}

void ClientMemoryBudget::_debit(Holder& holder, std::size_t held, std::size_t judged) {
    holder._held -= held;
    holder._judged -= judged;
    if (holder._evicted) _leaving -= held;
}

void ClientMemoryBudget::_take(std::size_t bytes) {
    _total += bytes;
    _peak = std::max(_peak, _total);
}

void ClientMemoryBudget::_leave_frame(const std::string* frame) {
    const auto held = _frames.find(frame);
    if (--held->second.places > 0) return;
    const std::size_t bytes = held->second.bytes;
    _frames.erase(held);
    _give_back(bytes);
}

void ClientMemoryBudget::_give_back(std::size_t bytes) {
    _total -= bytes;
    if (_peak >= _limits.return_after_peak && _total <= _peak / _limits.return_divisor) {
        _peak = _total;
        malloc_trim(0);
    }
    // Whoever waits for room tries again; it waits anew when it is still short.
    if (bytes == 0 || _waiting.empty()) return;
    const std::unordered_set<Holder*> waiting = std::exchange(_waiting, {});
    for (Holder* holder : waiting) {
        if (holder->_room) holder->_room();
    }
}

}  // namespace tickwell::server::http
