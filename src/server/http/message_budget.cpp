/*
 * Keeps one running total for all shares: hold swaps a share's old amount for its new one, and
 * destruction subtracts it.
 */
#include "server/http/message_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace tickwell::server::http {

MessageBudget::Share::Share(std::shared_ptr<MessageBudget> budget) : _budget(std::move(budget)) {}

MessageBudget::Share::~Share() { _budget->_give_back(_bytes); }

bool MessageBudget::Share::hold(std::size_t bytes) {
    MessageBudget& budget = *_budget;
    // Only the growth is tested: with limit 100, total 90 and 20 held here, hold(30) just fits.
    if (bytes > _bytes && budget._held + (bytes - _bytes) > budget._limit) return false;
    budget._held = budget._held - _bytes + bytes;
    budget._peak = std::max(budget._peak, budget._held);
    _bytes = bytes;
    return true;
}

void MessageBudget::_give_back(std::size_t bytes) {
    _held -= bytes;
    if (_held == 0 && _peak >= RETURN_AFTER_BYTES) {
        _peak = 0;
        malloc_trim(0);
    }
}

}  // namespace tickwell::server::http
