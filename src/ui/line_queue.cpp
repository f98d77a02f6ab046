#include "ui/line_queue.hpp"

namespace tickwell::ui {

void LineQueue::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    ready_.notify_all();
}

void LineQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::optional<std::string> LineQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

std::optional<std::string> LineQueue::wait_pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this]() { return closed_ || !lines_.empty(); });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

bool LineQueue::finished() const {
    std::lock_guard lock(mutex_);
    return closed_ && lines_.empty();
}

}  // namespace tickwell::ui
