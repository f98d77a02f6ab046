/*
 * Counts the bytes held for clients against one total and, when they do not fit, picks which
 * holders have to go. Each Share is a piece of its Holder's account, credited when taken and given
 * back when destroyed. Growth passes through _admit, which may evict holders with larger figures
 * than the asker's. Their bytes stay in _total until their shares let go, so an asker may be told
 * that room is coming, and _give_back later wakes those who wait.
 */
#include "server/http/client_memory_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace tickwell::server::http {

// --- Holder ------------------------------------------------------------------------------

ClientMemoryBudget::Holder::~Holder() {
    // Both sets keep raw pointers, so the holder must leave them before its memory goes.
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
    // A frame's text is counted once in the total but in full on each account: with 100 entry
    // bytes and a frame of 5000, the first client adds 5100 and the second 100, while each account
    // grows by 5100.
    const std::size_t added = entry_bytes + (new_frame ? frame.size() : 0);
    const std::size_t own = entry_bytes + frame.size();
    const Account place{own, 0, own};
    // A connection told to close takes nothing more, whatever it is asked to send.
    const Room room =
        budget._admit(*this, added, {_account.held + own, _account.pending, _account.judged + own});
    // Room that is only coming is enough here, so the total may pass its limit for a while.
    // regardless overrides a lack of room, not an eviction.
    if (_evicted || (room == Room::refused && !regardless)) return std::nullopt;
    if (new_frame) {
        held = budget._frames.emplace(&frame, Holders{0, frame.size()}).first;
        budget._take(frame.size());
    }
    ++held->second.places;
    budget._take(entry_bytes);
    budget._credit(*this, place);
    Share share(shared_from_this());
    share._frame = &frame;
    share._bytes = entry_bytes;
    share._account = place;
    return share;
}

// --- Share -------------------------------------------------------------------------------

ClientMemoryBudget::Share::Share(Share&& other) noexcept
    : _holder(std::move(other._holder)),
      _bytes(std::exchange(other._bytes, 0)),
      _account(std::exchange(other._account, {})),
      _frame(std::exchange(other._frame, nullptr)) {}

ClientMemoryBudget::Share::~Share() {
    if (!_holder) return;
    ClientMemoryBudget& budget = *_holder->_budget;
    // The account is settled before bytes are given back, because _give_back may call waiting
    // holders, whose new requests compare accounts.
    budget._debit(*_holder, _account);
    if (_frame) budget._leave_frame(_frame);
    budget._give_back(_bytes);
}

ClientMemoryBudget::Room ClientMemoryBudget::Share::hold(std::size_t bytes) {
    return _change(bytes, {bytes, bytes, bytes});
}

ClientMemoryBudget::Room ClientMemoryBudget::Share::handle(std::size_t weight) {
    // The size is read from judged, which this change keeps, so the weight applies to the original
    // size: hold(1000) and then handle(3) hold 3000 bytes, with 0 pending and 1000 judged.
    const std::size_t size = _account.judged;
    return _change(size * weight, {size * weight, 0, size});
}

ClientMemoryBudget::Room ClientMemoryBudget::Share::_change(std::size_t bytes, Account to) {
    ClientMemoryBudget& budget = *_holder->_budget;
    Holder& holder = *_holder;
    if (bytes > _bytes || to.pending > _account.pending || to.judged > _account.judged) {
        const Account& now = holder._account;
        const Account after{now.held - _account.held + to.held,
                            now.pending - _account.pending + to.pending,
                            now.judged - _account.judged + to.judged};
        const Room room = budget._admit(holder, bytes > _bytes ? bytes - _bytes : 0, after);
        // Nothing has changed yet: the share keeps its old figures, and the holder's _room
        // callback tells when to try again.
        if (room == Room::coming) budget._waiting.insert(&holder);
        if (room != Room::taken) return room;
    }
    budget._debit(holder, _account);
    budget._credit(holder, to);
    _account = to;
    const std::size_t before = std::exchange(_bytes, bytes);
    if (bytes >= before) {
        budget._take(bytes - before);
    } else {
        budget._give_back(before - bytes);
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
                                                    const Account& after) {
    if (holder._evicted) return Room::refused;
    // Ends because each turn evicts one holder and _most skips evicted ones. With a limit of 100,
    // a total of 90 and 20 asked, evicting a holder of 30 leaves 60 staying: 80 fits, but 110 does
    // not yet, so the answer is coming.
    while (_staying() + added > _limits.total) {
        Holder* chosen = _most(&Account::pending, after.pending, holder);
        if (chosen == nullptr) chosen = _most(&Account::judged, after.judged, holder);
        if (chosen == nullptr) break;
        _evict(*chosen);
    }
    if (_total + added <= _limits.total) return Room::taken;
    return _staying() + added <= _limits.total ? Room::coming : Room::refused;
}

ClientMemoryBudget::Holder* ClientMemoryBudget::_most(std::size_t Account::*figure,
                                                      std::size_t above,
                                                      const Holder& asking) const {
    Holder* most = nullptr;
    for (Holder* other : _holders) {
        if (other != &asking && !other->_evicted && other->_account.*figure > above &&
            (most == nullptr || other->_account.*figure > most->_account.*figure)) {
            most = other;
        }
    }
    return most;
}

void ClientMemoryBudget::_evict(Holder& holder) {
    holder._evicted = true;
    _leaving += holder._account.held;
    if (auto evict = std::exchange(holder._evict, nullptr)) evict();
}

std::size_t ClientMemoryBudget::_staying() const noexcept {
    // _leaving can exceed _total, since a frame shared by two evicted holders is in both accounts
    // but only once in the total; the plain subtraction would wrap around.
    return _total > _leaving ? _total - _leaving : 0;
}

void ClientMemoryBudget::_credit(Holder& holder, const Account& amounts) {
    holder._account.held += amounts.held;
    holder._account.pending += amounts.pending;
    holder._account.judged += amounts.judged;
}

void ClientMemoryBudget::_debit(Holder& holder, const Account& amounts) {
    holder._account.held -= amounts.held;
    holder._account.pending -= amounts.pending;
    holder._account.judged -= amounts.judged;
    if (holder._evicted) _leaving -= amounts.held;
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
        // With return_after_peak at 100 and return_divisor at 2, a peak of 120 trims once the
        // total is down to 60. The peak then restarts at 60, so the next trim needs a climb to 100
        // again.
        _peak = _total;
        malloc_trim(0);
    }
    // Whoever waits for room tries again; it waits anew when it is still short.
    if (bytes == 0 || _waiting.empty()) return;
    // The set is taken out first, since a holder that is still short puts itself back into
    // _waiting while the loop runs.
    const std::unordered_set<Holder*> waiting = std::exchange(_waiting, {});
    for (Holder* holder : waiting) {
        if (holder->_room) holder->_room();
    }
}

}  // namespace tickwell::server::http
