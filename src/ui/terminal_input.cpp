#include "ui/terminal_input.hpp"

#include "common/standard_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace tickwell::ui {

namespace {
// How often a background job looks whether it is in the foreground again.
constexpr std::chrono::milliseconds FOREGROUND_CHECK{250};
}  // namespace

bool in_terminal_foreground(int fd) {
    const pid_t foreground = ::tcgetpgrp(fd);
    return foreground >= 0 && foreground == ::getpgrp();
}

TerminalInput::TerminalInput(int fd) : std::istream(nullptr), _fd(fd), _buffer(fd) {
    rdbuf(&_buffer);
}

bool TerminalInput::reads_on_after_end() const { return ::isatty(_fd) == 1; }

TerminalInput::Buffer::int_type TerminalInput::Buffer::underflow() {
    for (;;) {
        const ssize_t got = ::read(_fd, _data, sizeof _data);
        if (got > 0) {
            setg(_data, _data, _data + got);
            return traits_type::to_int_type(_data[0]);
        }
        if (got < 0 && errno == EINTR) continue;
        // A background job's read fails with EIO; any other failure ends the input.
        if (got < 0 && errno == EIO && _waited_for_foreground()) continue;
        return traits_type::eof();
    }
}

// After a failed read: false when the process is in the foreground (the failure has another
// cause) or the terminal is gone; otherwise waits until the process is in the foreground.
bool TerminalInput::Buffer::_waited_for_foreground() {
    if (::tcgetpgrp(_fd) < 0 || in_terminal_foreground(_fd)) return false;
    standard_error::write(
        "Tickwell runs on in the background; bring it to the foreground (fg) and press Enter "
        "to use the menu again.\n");
    for (;;) {
        std::this_thread::sleep_for(FOREGROUND_CHECK);
        if (::tcgetpgrp(_fd) < 0) return false;
        if (in_terminal_foreground(_fd)) return true;
    }
}

}  // namespace tickwell::ui
