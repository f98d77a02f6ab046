#pragma once

#include <chrono>
#include <cstddef>

// Every bound on what the logs and standard error hold: clients can cause log lines at will,
// and standard error may be a pipe that nobody reads.
namespace tickwell::log::limits {

// The most lines of one kind that clients can cause at will which are logged in a second: far
// above what a person's use causes. The others are counted, and one line a second says how many.
inline constexpr std::size_t CLIENT_LINES_PER_SECOND = 100;
// Characters (code points) of a client's text that a log line shows.
inline constexpr std::size_t CLIENT_TEXT_CHARACTERS = 200;
// The longest message, traceback included, that one log record holds: a longer one is cut on a
// character boundary and ends with an ellipsis and its whole length, whatever its caller has
// done to bound it.
inline constexpr std::size_t MAX_RECORD_BYTES = 4096;

// The most bytes that wait for standard error at a time, the line being written included.
inline constexpr std::size_t STANDARD_ERROR_QUEUE_BYTES = 256 * 1024;
// How long the end of the process gives standard error to take the lines that wait for it.
inline constexpr std::chrono::milliseconds STANDARD_ERROR_FINISH_TIME{1000};

}  // namespace tickwell::log::limits
