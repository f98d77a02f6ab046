#include "app/host.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/standard_error.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// A process started with standard input, output or error closed would get its first opened
// file or socket on that descriptor: the log file would then receive what is written to
// standard output. Each closed one is held open on /dev/null instead.
void hold_standard_descriptors_open() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // open() takes the lowest free descriptor: `fd`, as the ones below it are open.
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", O_RDWR);
    }
}

// A reader of standard error or a socket's peer that has gone must not end the process
// (SIGPIPE): the write fails and the program goes on. A background job of a shell must not be
// stopped for reading or writing its terminal (SIGTTIN, SIGTTOU): the console's read then
// fails and it waits for the foreground, and log lines are written.
void ignore_process_signals() {
    for (const int signal : {SIGPIPE, SIGTTIN, SIGTTOU}) std::signal(signal, SIG_IGN);
}

}  // namespace

// Ends with std::_Exit so that no static destructor runs while the daemon threads still work.
// Only standard output is flushed of the stdio streams: standard input's lock may be held by
// a blocked read. Standard error gets a bounded time to take what waits for it (flush_all).
int main() {
    hold_standard_descriptors_open();
    ignore_process_signals();
    try {
        tickwell::app::run_host();
    } catch (...) {
        tickwell::standard_error::print(
            "Tickwell could not start: {}\n",
            tickwell::text::escape_controls(tickwell::exception_text(std::current_exception())));
        tickwell::log::flush_all();
        std::_Exit(1);
    }
    tickwell::log::flush_all();
    std::fflush(stdout);
    std::_Exit(0);
}
