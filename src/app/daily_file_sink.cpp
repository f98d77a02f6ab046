/*
 * Writes log lines straight to a file descriptor and turns the file over by local day. The entry
 * point is sink_it_, which spdlog's base_sink calls with its mutex held, so the descriptor, the
 * times and the cut-line flag need no lock of their own. A line first triggers any rotation that
 * is due, then is formatted and written, and a complete write records the time that will name the
 * dated file. Rotation closes the file, moves it, prunes old dated files and opens the path again;
 * a step that fails is reported and logging goes on with whatever file the path then has.
 */
#include "app/daily_file_sink.hpp"

#include "app/local_day.hpp"
#include "common/regular_file.hpp"
#include "common/standard_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>
#include <system_error>
#include <vector>

namespace tickwell::app {

namespace {

constexpr int FILE_FLAGS = O_WRONLY | O_CREAT | O_APPEND;
constexpr mode_t FILE_MODE = 0600;

void report(std::string_view what, const std::filesystem::path& path, std::error_code error) {
    standard_error::print("Tickwell: {} {}: {}\n", what, path.string(), error.message());
}

// Reads errno, so call it directly after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Opens a log file for appending (see open_regular_file); -1 and the cause when it cannot.
int open_log_file(const std::filesystem::path& path, std::error_code& error) {
    // Failures become an error code here because rotation and reopening happen inside a logging
    // call, which must not throw for them.
    try {
        return open_regular_file(path, FILE_FLAGS, "cannot open log file", FILE_MODE);
    } catch (const std::filesystem::filesystem_error& failure) {
        error = failure.code();
        return -1;
    }
}

// Writes all of `data`, or stops at the first error; `written` tells how far it got.
std::error_code write_all(int fd, const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (written < size) {
        // A write may take part of the data: if 60 of 100 bytes go out, the next round sends the
        // 40 that start at data + 60.
        const ssize_t done = ::write(fd, data + written, size - written);
        if (done < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        written += static_cast<std::size_t>(done);
    }
    return {};
}

// Appends the bytes of `from` to the end of `to`.
std::error_code append_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return last_error();
    std::error_code error;
    const int out = open_log_file(to, error);
    if (out < 0) {
        ::close(in);
        return error;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = last_error();
        // Zero is the end of the file and leaves the error clear; a negative result has set it
        // just above.
        if (got <= 0) break;
        std::size_t written = 0;
        error = write_all(out, buffer, static_cast<std::size_t>(got), written);
        if (error) break;
    }
    ::close(in);
    // A close can report a write error that came late. It counts, because the caller deletes the
    // source once this returns no error; an earlier error is kept instead.
    if (::close(out) != 0 && !error) error = last_error();
    return error;
}

// "YYYY-MM-DD"
bool is_date_suffix(std::string_view text) {
    if (text.size() != 10) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Checks the shape, not the calendar: digits with dashes at positions 4 and 7, so
        // "2024-99-99" passes too.
        const bool dash = i == 4 || i == 7;
        if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

}  // namespace

DailyFileSink::DailyFileSink(std::filesystem::path path, std::size_t kept,
                             std::shared_ptr<const Clock> clock)
    : _path(std::move(path)), _kept(kept), _clock(std::move(clock)) {
    struct stat existing {};
    // Must come before the open, which creates a missing file and would make it look like an
    // existing one.
    const bool existed = ::stat(_path.c_str(), &existing) == 0;
    _fd = open_regular_file(_path, FILE_FLAGS, "cannot open log file", FILE_MODE);
    _last_write = existed ? existing.st_mtime : _now();
    // For a file last changed yesterday at 23:50 this is the midnight just past, so the first line
    // already rotates it under yesterday's date.
    _next_rotation = next_local_midnight(_last_write);
}

DailyFileSink::~DailyFileSink() {
    if (_fd >= 0) ::close(_fd);
}

std::time_t DailyFileSink::_now() const {
    return static_cast<std::time_t>(std::floor(_clock->wall_seconds()));
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::time_t time = _now();
    // Rotation comes before the cut-line check below, since a new file clears that flag.
    if (time >= _next_rotation) _rotate(time);
    spdlog::memory_buf_t line;
    // The end of a line that a failed write cut off comes first, so this one starts a line of
    // its own.
    if (_line_cut) line.push_back('\n');
    formatter_->format(msg, line);
    // After a failed open each further line tries again; the line at hand is dropped when that
    // fails.
    if (_fd < 0 && !_reopen()) return;
    std::size_t written = 0;
    const auto error = write_all(_fd, line.data(), line.size(), written);
    // If 20 bytes of a 50-byte line got out, byte 19 is no newline and the line counts as cut. If
    // only the leading newline got out, the old cut is mended and the flag clears. With nothing
    // written the flag stays as it was.
    if (written > 0) _line_cut = line[written - 1] != '\n';
    if (error) {
        report("could not write to the log file", _path, error);
        return;
    }
    _last_write = time;
}

void DailyFileSink::_rotate(std::time_t now) {
    // Set first, so a rotation that fails is not tried again with the next line but at the
    // following midnight.
    _next_rotation = next_local_midnight(now);
    ::close(_fd);
    _fd = -1;
    std::error_code error;
    const auto size = std::filesystem::file_size(_path, error);
    // An empty file stays in place, so no empty dated file appears.
    if (!error && size > 0) {
        // Named by the last write, not by now: a file last written on the 3rd and rotated on the
        // 5th gets the 3rd.
        _move_to_dated_file(_path.string() + "." + local_date(_last_write));
        _remove_old_dated_files();
    }
    // A new file has no cut line to end.
    struct stat opened {};
    // When the move failed, this opens the old file again; its size is not zero, so a cut line is
    // still remembered.
    if (_reopen() && ::fstat(_fd, &opened) == 0 && opened.st_size == 0) _line_cut = false;
}

void DailyFileSink::_move_to_dated_file(const std::filesystem::path& dated) {
    // RENAME_NOREPLACE makes an existing target fail with EEXIST, where a plain rename would
    // replace that day's log.
    if (::renameat2(AT_FDCWD, _path.c_str(), AT_FDCWD, dated.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno != EEXIST) {
        report("could not rotate the log file", _path, last_error());
        return;
    }
    // The day has a file already (the clock went back, or the zone changed): add to it.
    if (const auto error = append_file(_path, dated)) {
        report("could not append the log file to", dated, error);
        return;
    }
    if (::unlink(_path.c_str()) != 0)
        report("could not remove the rotated log file", _path, last_error());
}

void DailyFileSink::_remove_old_dated_files() {
    const std::string prefix = _path.filename().string() + ".";
    std::vector<std::filesystem::path> dated;
    const auto folder = _path.has_parent_path() ? _path.parent_path() : ".";
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // For app.log, "app.log.2024-05-01" counts and "app.log.1" does not, so other files in the
        // folder are left alone.
        if (name.starts_with(prefix) &&
            is_date_suffix(std::string_view(name).substr(prefix.size()))) {
            dated.push_back(it->path());
        }
    }
    if (error) report("could not list the log folder of", _path, error);
    if (dated.size() <= _kept) return;
    // Folder and prefix are the same for all of them, so text order is date order, oldest first.
    std::sort(dated.begin(), dated.end());
    // With 9 files and 7 to keep, indexes 0 and 1 go.
    for (std::size_t i = 0; i + _kept < dated.size(); ++i) {
        // A false result without an error means the file was already gone, which needs no report.
        if (!std::filesystem::remove(dated[i], error) && error) {
            report("could not remove the old log file", dated[i], error);
        }
    }
}

bool DailyFileSink::_reopen() {
    std::error_code error;
    _fd = open_log_file(_path, error);
    if (_fd < 0) report("could not open the log file", _path, error);
    return _fd >= 0;
}

}  // namespace tickwell::app
