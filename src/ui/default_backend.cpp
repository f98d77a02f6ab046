/*
 * Picks a backend from the state of standard input and output at the time of the call.
 */
#include "ui/default_backend.hpp"

#include "ui/console_backend.hpp"
#include "ui/headless_backend.hpp"
#include "ui/terminal_input.hpp"

#include <unistd.h>

#include <iostream>

namespace tickwell::ui {

std::shared_ptr<Backend> make_default_backend() {
    if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1 &&
        in_terminal_foreground(STDIN_FILENO)) {
        auto input = std::make_shared<TerminalInput>(STDIN_FILENO);
        // The callback shares ownership of the input, so the stream it asks exists as long as the
        // callback does.
        return std::make_shared<ConsoleBackend>(input, std::cout,
                                                [input]() { return input->reads_on_after_end(); });
    }
    return std::make_shared<HeadlessBackend>();
}

}  // namespace tickwell::ui
