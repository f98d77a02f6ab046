#include "common/standard_error.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

namespace tickwell::standard_error {

namespace {

// Queued texts are joined into writes of at most this size: a pipe takes a write of up to
// PIPE_BUF bytes in one piece, so other writers to the same pipe never cut into our lines.
constexpr std::size_t WRITE_BYTES = PIPE_BUF;

std::size_t lines_in(const std::string& text) {
    return std::max<std::size_t>(
        1, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
}

std::string lost_notice(std::size_t lines) {
    return fmt::format("Tickwell: {} lines for standard error were lost\n", lines);
}

// Writes all of `data` to descriptor 2, however long that takes; gives up at an error (a
// closed descriptor, a reader that has gone). The descriptor's mode is left as it is: it is
// shared with whoever started us.
void write_out(std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, data.data(), data.size());
        if (written >= 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno == EAGAIN) {
            // The descriptor was made non-blocking by another program that shares it.
            pollfd writable{STDERR_FILENO, POLLOUT, 0};
            ::poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            return;
        }
    }
}

class Writer {
public:
    Writer() {
        std::thread([this] { _run(); }).detach();
    }

    void write(std::string text) {
        if (text.empty()) return;
        std::lock_guard lock(_mutex);
        std::string notice = _lost > 0 ? lost_notice(_lost) : std::string();
        if (_queued_bytes + notice.size() + text.size() > QUEUE_BYTES) {
            _lost += lines_in(text);
            _ready.notify_one();
            return;
        }
        if (!notice.empty()) {
            _push(std::move(notice));
            _lost = 0;
        }
        _push(std::move(text));
        _ready.notify_one();
    }

    bool drain(std::chrono::milliseconds limit) {
        std::unique_lock lock(_mutex);
        return _written.wait_for(lock, limit, [&] { return _queued_bytes == 0 && _lost == 0; });
    }

private:
    // The writer thread: a daemon that lives as long as the process.
    [[noreturn]] void _run() {
        pthread_setname_np(pthread_self(), "stderr-writer");
        for (;;) {
            try {
                _write_next();
            } catch (...) {
                // Out of memory while joining texts: nothing was taken, the next round retries.
            }
        }
    }

    // Waits for queued texts (or lost lines to report), takes the first ones as one write and
    // writes them. Their bytes count against the bound until they are written.
    void _write_next() {
        std::string batch;
        {
            std::unique_lock lock(_mutex);
            _ready.wait(lock, [&] { return !_queue.empty() || _lost > 0; });
            if (_queue.empty()) {
                // Lines were lost and nothing has come after them.
                _push(lost_notice(_lost));
                _lost = 0;
            }
            std::size_t count = 1;
            std::size_t size = _queue.front().size();
            for (; count < _queue.size() && size + _queue[count].size() <= WRITE_BYTES; ++count)
                size += _queue[count].size();
            batch.reserve(size);
            for (; count > 0; --count) {
                batch += _queue.front();
                _queue.pop_front();
            }
        }
        write_out(batch);
        std::lock_guard lock(_mutex);
        _queued_bytes -= batch.size();
        _written.notify_all();
    }

    void _push(std::string text) {
        _queue.push_back(std::move(text));
        _queued_bytes += _queue.back().size();
    }

    std::mutex _mutex;
    std::condition_variable _ready;    // texts or lost lines wait
    std::condition_variable _written;  // a write has ended
    std::deque<std::string> _queue;
    std::size_t _queued_bytes = 0;  // queued and being written
    std::size_t _lost = 0;          // lines dropped since the last notice
};

Writer& writer() {
    // Never destroyed: any thread may write while the process ends.
    static auto* instance = new Writer();
    return *instance;
}

}  // namespace

void write(std::string text) {
    try {
        writer().write(std::move(text));
    } catch (...) {
        // No memory or no thread for the writer: the line is lost.
    }
}

bool drain(std::chrono::milliseconds limit) {
    try {
        return writer().drain(limit);
    } catch (...) {
        return false;
    }
}

}  // namespace tickwell::standard_error
