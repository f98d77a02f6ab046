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
    void push(std::string line);
    // No more lines will come.
    void close();

    std::optional<std::string> try_pop();
    // Waits for the next line; nullopt once the queue is closed and empty.
    std::optional<std::string> wait_pop();
    bool finished() const;

private:
    mutable std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<std::string> _lines;
    bool _closed = false;
};

}  // namespace tickwell::ui
