#include "app/host.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

// Ends with std::_Exit so that no static destructor runs while the daemon threads still work.
int main() {
    try {
        tickwell::app::run_host();
    } catch (...) {
        std::fprintf(stderr, "Tickwell could not start:\n%s\n",
                     tickwell::describe_exception(std::current_exception()).c_str());
        std::fflush(stderr);
        tickwell::log::flush_all();
        std::_Exit(1);
    }
    tickwell::log::flush_all();
    std::fflush(nullptr);
    std::_Exit(0);
}
