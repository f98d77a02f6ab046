#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

// The one writer of the process's standard error. Callers queue whole lines and never wait:
// one thread of its own writes them to descriptor 2, in the order queued. When standard error
// takes nothing (a pipe that nobody reads), the queue fills up to its bound and later lines
// are dropped and counted; once writing works again, one line says how many were lost. A pipe
// is filled only up to half its capacity, so that the line that ends the process (finish)
// finds room in it however slowly it is read.
namespace tickwell::standard_error {

// Queues `text`, one or more whole lines, for standard error; drops it when the queue has no
// room for it. Returns at once and never throws.
void write(std::string text);

template <class... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
    try {
        write(fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
        // Out of memory: the line is lost, as one that does not fit.
    }
}

// Waits up to `limit` until everything queued so far has been written or has failed to be;
// false when the time ran out first.
bool drain(std::chrono::milliseconds limit);

// For the end of the process: waits for what is queued to be written, and when the last
// quarter of `limit` begins with lines still waiting, drops them for one line that says how
// many lines standard error has lost and waits the rest of `limit` for that line. Returns
// within `limit` and never throws.
void finish(std::chrono::milliseconds limit);

}  // namespace tickwell::standard_error
