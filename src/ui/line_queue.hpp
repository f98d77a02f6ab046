#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tickwell::ui {

// Lines typed by the user, handed from the reading thread to the main thread.
class LineQueue {
public:
    // A typed line, or nullopt for an end of input after which more may come (Ctrl-D at a
    // terminal).
    using Input = std::optional<std::string>;

    void push(std::string line);
    // The input ended for the moment; lines typed afterwards follow it.
    void push_end();
    // No more lines will come.
    void close();

    // The next input; nullopt when none is waiting.
    std::optional<Input> try_pop();
    // Waits for the next input; nullopt for an end of input, and once the queue is closed and
    // empty.
    Input wait_pop();
    bool finished() const;

private:
    void _push(Input input);

    mutable std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<Input> _inputs;
    bool _closed = false;
};

}  // namespace tickwell::ui
