#include "server/http/message_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace tickwell::server::http {

MessageBudget::Share::Share(std::shared_ptr<MessageBudget> budget) : budget_(std::move(budget)) {}

MessageBudget::Share::~Share() { budget_->give_back(bytes_); }

bool MessageBudget::Share::hold(std::size_t bytes) {
    MessageBudget& budget = *budget_;
    if (bytes > bytes_ && budget.held_ + (bytes - bytes_) > budget.limit_) return false;
    budget.held_ = budget.held_ - bytes_ + bytes;
    budget.peak_ = std::max(budget.peak_, budget.held_);
    bytes_ = bytes;
    return true;
}

void MessageBudget::give_back(std::size_t bytes) {
    held_ -= bytes;
    if (held_ == 0 && peak_ >= RETURN_AFTER_BYTES) {
        peak_ = 0;
        malloc_trim(0);
    }
}

}  // namespace tickwell::server::http
