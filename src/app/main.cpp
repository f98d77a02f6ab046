#include "app/host.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// A reader of standard error or a socket's peer that has gone must not end the process
// (SIGPIPE): the write fails and the program goes on. A background job of a shell must not be
// stopped for reading or writing its terminal (SIGTTIN, SIGTTOU): the console's read then
// fails and it waits for the foreground, and log lines are written.
void ignore_process_signals() {
    for (const int signal : {SIGPIPE, SIGTTIN, SIGTTOU}) std::signal(signal, SIG_IGN);
}

}  // namespace

// Ends with std::_Exit so that no static destructor runs while the daemon threads still work.
// Only the output streams are flushed: standard input's lock may be held by a blocked read.
int main() {
    ignore_process_signals();
    try {
        tickwell::app::run_host();
    } catch (...) {
        std::fprintf(
            stderr, "Tickwell could not start: %s\n",
            tickwell::text::escape_controls(tickwell::exception_text(std::current_exception()))
                .c_str());
        std::fflush(stderr);
        tickwell::log::flush_all();
        std::_Exit(1);
    }
    tickwell::log::flush_all();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
