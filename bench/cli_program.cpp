/*
 * Writes whole lines to standard output under one process-wide lock, so lines from different
 * threads do not mix.
 */
#include "cli_program.hpp"

#include <mutex>

namespace tickwell::bench {

namespace {
std::mutex output_mutex;
}  // namespace

void print_line(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace tickwell::bench
