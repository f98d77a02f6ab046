#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tickwell::ui {

// Starts argv[0], found on PATH, with these arguments and no shell, in a session of its own:
// standard input from /dev/null, standard output and error shared, every other descriptor
// closed, default signal handling. Returns the child's id without waiting for it. Throws
// RuntimeError when the program cannot be started.
pid_t spawn_process(const std::vector<std::string>& argv);

}  // namespace tickwell::ui
