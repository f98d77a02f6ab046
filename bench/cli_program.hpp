#pragma once

#include "common/errors.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace tickwell::bench {

// One line on standard output, flushed at once: a controlling process reads it as it comes.
// Safe from any thread.
void print_line(const std::string& line);

// The main function of a bench program named `name`: prints the usage for --help or -h,
// otherwise runs the program with the options read from the arguments. A bad option is told
// on standard error with the usage (exit status 2), a failure of the run with its text (1).
template <class Options>
int run_program(const char* name, int argc, char** argv, std::string (*usage)(),
                Options (*parse)(const std::vector<std::string>&), int (*run)(const Options&)) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    Options options;
    try {
        options = parse(args);
    } catch (const InvalidArgumentError& e) {
        std::fprintf(stderr, "%s: %s\n\n%s", name, e.what(), usage().c_str());
        return 2;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

}  // namespace tickwell::bench
