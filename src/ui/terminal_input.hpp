#pragma once

#include <istream>
#include <streambuf>

namespace tickwell::ui {

// True while the process is in the foreground process group of the terminal open as `fd`;
// false for a background job of a shell, and when `fd` is no terminal.
bool in_terminal_foreground(int fd);

// The terminal open as `fd`, as a stream of the lines a person types. It reads with read(2),
// so no stdio lock is held while it waits and the exit path never waits for it. While the
// process is a background job of the shell it does not read: it says once on standard error
// that the menu waits, and reads again once the process is back in the foreground. The
// process ignores SIGTTIN (main does), so that a read that meets a move to the background
// fails instead of stopping the whole process.
class TerminalInput final : public std::istream {
public:
    explicit TerminalInput(int fd);

    // After an end of input: true while the terminal is still there, so that reading can go
    // on (Ctrl-D ends the input only for the moment); false once it has hung up.
    bool reads_on_after_end() const;

private:
    class Buffer final : public std::streambuf {
    public:
        explicit Buffer(int fd) : _fd(fd) {}

    protected:
        int_type underflow() override;

    private:
        bool _waited_for_foreground();

        int _fd;
        char _data[4096];
    };

    int _fd;
    Buffer _buffer;
};

}  // namespace tickwell::ui
