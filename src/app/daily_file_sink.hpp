#pragma once

#include "common/clock.hpp"

#include <spdlog/sinks/base_sink.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace tickwell::app {

// The log file: appends every line to `path` (created 0600) and, at the first line after local
// midnight, moves the file to "<path>.YYYY-MM-DD", named for the day it was last written, and
// starts a new one; only the newest `kept` dated files stay. A dated file that exists already
// gets the lines appended, so no day's log is ever overwritten. Lines and rotations that fail
// are reported on standard error; the sink never throws once it is open. After a line that a
// failed write cut off (a full disk), the next line starts on a line of its own.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens the file for appending; throws std::filesystem::filesystem_error with the cause
    // when it cannot, or when anything but a regular file is there (a symbolic link is never
    // followed, a FIFO never waited for). The first rotation is due at the midnight after
    // the existing file's last change, or after now.
    DailyFileSink(std::filesystem::path path, std::size_t kept, std::shared_ptr<const Clock> clock);
    ~DailyFileSink() override;

    DailyFileSink(const DailyFileSink&) = delete;
    DailyFileSink& operator=(const DailyFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    // Each line leaves in one write(); nothing is buffered.
    void flush_() override {}

private:
    void _rotate(std::time_t now);
    void _move_to_dated_file(const std::filesystem::path& dated);
    void _remove_old_dated_files();
    bool _reopen();
    std::time_t _now() const;

    std::filesystem::path _path;
    std::size_t _kept;
    std::shared_ptr<const Clock> _clock;
    int _fd = -1;
    std::time_t _last_write = 0;
    std::time_t _next_rotation = 0;
    bool _line_cut = false;  // the file ends in a line that a failed write cut off
};

}  // namespace tickwell::app
