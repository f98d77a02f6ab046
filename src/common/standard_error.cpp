#include "common/standard_error.hpp"

#include "common/log_limits.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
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

// How often a pipe that is half full is looked at again.
constexpr std::chrono::milliseconds ROOM_RECHECK{10};

std::string lost_notice(std::size_t lines) {
    return fmt::format(
        "Tickwell: {} lines for standard error were lost; the log file has all log lines\n", lines);
}

// Whether standard error can take `bytes` now. A pipe takes them while it holds no more than
// half its capacity with them (or holds nothing): the other half stays free for the line that
// ends the process. Whatever else standard error is takes them at once, or its write waits.
bool has_room_for(std::size_t bytes) {
    const int capacity = ::fcntl(STDERR_FILENO, F_GETPIPE_SZ);
    int unread = 0;
    if (capacity <= 0 || ::ioctl(STDERR_FILENO, FIONREAD, &unread) != 0) return true;
    const auto held = static_cast<std::size_t>(unread);
    return held == 0 || held + bytes <= static_cast<std::size_t>(capacity) / 2;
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
        if (_queued_bytes + notice.size() + text.size() > log::limits::STANDARD_ERROR_QUEUE_BYTES) {
            _lost += lines_in(text);
            _ready.notify_one();
            return;
        }
        if (!notice.empty()) {
            _push(std::move(notice), _lost);
            _lost = 0;
        }
        const std::size_t lines = lines_in(text);
        _push(std::move(text), lines);
        _ready.notify_one();
    }

    bool drain(std::chrono::milliseconds limit) {
        std::unique_lock lock(_mutex);
        return _written.wait_for(lock, limit, [&] { return _queued_bytes == 0 && _lost == 0; });
    }

    void finish(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(_mutex);
        const auto all_written = [&] { return _queued_bytes == 0 && _lost == 0; };
        if (_written.wait_until(lock, deadline - limit / 4, all_written)) return;
        for (const auto& text : _queue) {
            _lost += text.lines;
            _queued_bytes -= text.bytes.size();
        }
        _queue.clear();
        if (_lost > 0) {
            _push(lost_notice(_lost), _lost);
            _lost = 0;
            _last_line_queued = true;
            _ready.notify_one();
        }
        _written.wait_until(lock, deadline, [&] { return _queued_bytes == 0; });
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

    // Waits for queued texts (or lost lines to report) and for standard error to have room,
    // takes the first texts as one write and writes them. Their bytes count against the bound
    // until they are written.
    void _write_next() {
        std::string batch;
        {
            std::unique_lock lock(_mutex);
            std::size_t count = 0;
            std::size_t size = 0;
            for (;;) {
                _ready.wait(lock, [&] { return !_queue.empty() || _lost > 0; });
                if (_queue.empty()) {
                    // Lines were lost and nothing has come after them.
                    _push(lost_notice(_lost), _lost);
                    _lost = 0;
                }
                count = 1;
                size = _queue.front().bytes.size();
                for (; count < _queue.size() && size + _queue[count].bytes.size() <= WRITE_BYTES;
                     ++count)
                    size += _queue[count].bytes.size();
                // The last line needs no room kept: the room was kept for it.
                if (_last_line_queued || has_room_for(size)) break;
                _ready.wait_for(lock, ROOM_RECHECK);
            }
            _last_line_queued = false;
            batch.reserve(size);
            for (; count > 0; --count) {
                batch += _queue.front().bytes;
                _queue.pop_front();
            }
        }
        write_out(batch);
        std::lock_guard lock(_mutex);
        _queued_bytes -= batch.size();
        _written.notify_all();
    }

    // `lines` is what the text accounts for: its own lines, or the lines that a notice counts.
    void _push(std::string text, std::size_t lines) {
        _queue.push_back({std::move(text), lines});
        _queued_bytes += _queue.back().bytes.size();
    }

    struct Text {
        std::string bytes;
        std::size_t lines;
    };

    std::mutex _mutex;
    std::condition_variable _ready;    // texts or lost lines wait
    std::condition_variable _written;  // a write has ended
    std::deque<Text> _queue;
    std::size_t _queued_bytes = 0;   // queued and being written
    std::size_t _lost = 0;           // lines dropped since the last notice
    bool _last_line_queued = false;  // finish() has put its line first in the queue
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

void finish(std::chrono::milliseconds limit) {
    try {
        writer().finish(limit);
    } catch (...) {
        // No memory or no thread for the writer: nothing more can be said.
    }
}

}  // namespace tickwell::standard_error
