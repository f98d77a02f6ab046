#include "app/command_line.hpp"
#include "app/host.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/standard_error.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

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

// Ends the process with `status`. Only standard output is flushed of the stdio streams:
// standard input's lock may be held by a blocked read. Standard error gets a bounded time to
// take what waits for it (flush_all). std::_Exit runs no static destructor while the daemon
// threads still work.
[[noreturn]] void end(int status) {
    tickwell::log::flush_all();
    std::fflush(stdout);
    std::_Exit(status);
}

bool ignored_at_start(int signal) {
    struct sigaction action {};
    return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// Ctrl-C (SIGINT) and SIGTERM end the process as they do by default, once the log is flushed
// and standard error has had its bounded time (flush_all), so that a slow reader of standard
// error learns how many lines it missed. The signals are blocked here, before any other thread
// exists, so every thread inherits the block, and one thread of their own takes them. A signal
// that was ignored when the process started (a shell starts a background job with SIGINT
// ignored) stays ignored: a blocked signal would be kept for that thread instead.
void end_on_termination_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    bool any = false;
    for (const int signal : {SIGINT, SIGTERM}) {
        if (ignored_at_start(signal)) continue;
        sigaddset(&signals, signal);
        any = true;
    }
    if (!any) return;
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals]() {
        int received = SIGTERM;
        try {
            sigwait(&signals, &received);
            tickwell::log::flush_all();
        } catch (...) {
            // Out of memory while flushing: the process ends all the same.
        }
        std::signal(received, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        ::raise(received);
        std::_Exit(128 + received);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    hold_standard_descriptors_open();
    ignore_process_signals();
    if (const auto status = tickwell::app::answer_arguments({argv + 1, argv + argc})) {
        end(*status);
    }
    end_on_termination_signals();
    try {
        tickwell::app::run_host();
    } catch (...) {
        tickwell::standard_error::print(
            "Tickwell could not start: {}\n",
            tickwell::text::escape_controls(tickwell::exception_text(std::current_exception())));
        end(1);
    }
    end(0);
}
