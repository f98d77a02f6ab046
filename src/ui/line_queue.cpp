/*
 * Passes inputs between threads in order, under one mutex and with a condition variable that wakes
 * wait_pop. Closing only sets a flag: inputs queued before it are still handed out.
 */
#include "ui/line_queue.hpp"

namespace tickwell::ui {

void LineQueue::push(std::string line) { _push(std::move(line)); }

void LineQueue::push_end() { _push(std::nullopt); }

void LineQueue::_push(Input input) {
    {
        std::lock_guard lock(_mutex);
        _inputs.push_back(std::move(input));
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

std::optional<LineQueue::Input> LineQueue::try_pop() {
    std::lock_guard lock(_mutex);
    if (_inputs.empty()) return std::nullopt;
    Input input = std::move(_inputs.front());
    _inputs.pop_front();
    // An end of input is returned as a filled optional that holds nullopt, which differs from the
    // empty one above.
    return input;
}

LineQueue::Input LineQueue::wait_pop() {
    std::unique_lock lock(_mutex);
    // The predicate covers spurious wakeups and an input pushed before the wait began.
    _ready.wait(lock, [this]() { return _closed || !_inputs.empty(); });
    if (_inputs.empty()) return std::nullopt;
    Input input = std::move(_inputs.front());
    _inputs.pop_front();
    return input;
}

bool LineQueue::finished() const {
    std::lock_guard lock(_mutex);
    return _closed && _inputs.empty();
}

}  // namespace tickwell::ui
