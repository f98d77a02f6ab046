#include "ui/line_queue.hpp"

namespace tickwell::ui {

void LineQueue::push(std::string line) {
    {
        std::lock_guard lock(_mutex);
        _lines.push_back(std::move(line));
    }
    _ready.notify_all();
}

void LineQueue::close() {
    {
        std::lock_guard lock(_mutex);
        _closed = true;
    }
    _ready.notify_all();
}

std::optional<std::string> LineQueue::try_pop() {
    std::lock_guard lock(_mutex);
    if (_lines.empty()) return std::nullopt;
    std::string line = std::move(_lines.front());
    _lines.pop_front();
    return line;
}

std::optional<std::string> LineQueue::wait_pop() {
    std::unique_lock lock(_mutex);
    _ready.wait(lock, [this]() { return _closed || !_lines.empty(); });
    if (_lines.empty()) return std::nullopt;
    std::string line = std::move(_lines.front());
    _lines.pop_front();
    return line;
}

bool LineQueue::finished() const {
    std::lock_guard lock(_mutex);
    return _closed && _lines.empty();
}

}  // namespace tickwell::ui
