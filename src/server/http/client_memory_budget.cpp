#include "server/http/client_memory_budget.hpp"
#include "server/limits.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace tickwell::server::http {

// --- Holder ------------------------------------------------------------------------------

ClientMemoryBudget::Holder::~Holder() { _budget->_holders.erase(this); }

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
    if (!budget._admit(*this, added, own, regardless)) return std::nullopt;
    if (new_frame) {
        held = budget._frames.emplace(&frame, Holders{0, frame.size()}).first;
        budget._take(frame.size());
    }
    ++held->second.places;
    budget._take(entry_bytes);
    budget._credit(*this, own);
    Share share(shared_from_this());
    share._frame = &frame;
    share._bytes = entry_bytes;
    share._own = own;
    return share;
}

// --- Share -------------------------------------------------------------------------------

ClientMemoryBudget::Share::Share(Share&& other) noexcept
    : _holder(std::move(other._holder)),
      _bytes(std::exchange(other._bytes, 0)),
      _own(std::exchange(other._own, 0)),
      _frame(std::exchange(other._frame, nullptr)) {}

ClientMemoryBudget::Share::~Share() {
    if (!_holder) return;
    ClientMemoryBudget& budget = *_holder->_budget;
    budget._debit(*_holder, _own);
    if (_frame) budget._leave_frame(_frame);
    budget._give_back(_bytes);
}

bool ClientMemoryBudget::Share::hold(std::size_t bytes) {
    ClientMemoryBudget& budget = *_holder->_budget;
    if (bytes > _bytes) {
        const std::size_t growth = bytes - _bytes;
        if (!budget._admit(*_holder, growth, growth, false)) return false;
        budget._take(growth);
        budget._credit(*_holder, growth);
    } else {
        budget._debit(*_holder, _bytes - bytes);
        budget._give_back(_bytes - bytes);
    }
    _bytes = _own = bytes;
    return true;
}

// --- ClientMemoryBudget ------------------------------------------------------------------

std::shared_ptr<ClientMemoryBudget::Holder> ClientMemoryBudget::holder() {
    std::shared_ptr<Holder> account(new Holder(shared_from_this()));
    _holders.insert(account.get());
    return account;
}

bool ClientMemoryBudget::_admit(Holder& holder, std::size_t added, std::size_t grown,
                                bool regardless) {
    if (holder._evicted) return false;
    // What stays held once the connections told to close have gone. A frame that they share
    // with others counts in each of them, so this may fall short of the real total for a
    // while, until they have gone.
    const auto staying = [this] { return _held > _leaving ? _held - _leaving : 0; };
    while (staying() + added > _limit) {
        Holder* largest = nullptr;
        for (Holder* other : _holders) {
            if (other != &holder && !other->_evicted &&
                (largest == nullptr || other->_bytes > largest->_bytes)) {
                largest = other;
            }
        }
        if (largest == nullptr || largest->_bytes <= holder._bytes + grown) break;
        _evict(*largest);
    }
    return regardless || staying() + added <= _limit;
}

void ClientMemoryBudget::_evict(Holder& holder) {
    holder._evicted = true;
    _leaving += holder._bytes;
    if (auto evict = std::exchange(holder._evict, nullptr)) evict();
}

void ClientMemoryBudget::_credit(Holder& holder, std::size_t bytes) { holder._bytes += bytes; }

void ClientMemoryBudget::_debit(Holder& holder, std::size_t bytes) {
    holder._bytes -= bytes;
    if (holder._evicted) _leaving -= bytes;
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
    if (_peak >= limits::MEMORY_RETURN_PEAK_BYTES &&
        _held <= _peak / limits::MEMORY_RETURN_DIVISOR) {
        _peak = _held;
        malloc_trim(0);
    }
}

}  // namespace tickwell::server::http
