#include "ui/default_backend.hpp"

#include "ui/console_backend.hpp"
#include "ui/headless_backend.hpp"

#include <unistd.h>

#include <iostream>

namespace tickwell::ui {

std::shared_ptr<Backend> make_default_backend() {
    if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
        return std::make_shared<ConsoleBackend>(std::cin, std::cout, true);
    }
    return std::make_shared<HeadlessBackend>();
}

}  // namespace tickwell::ui
