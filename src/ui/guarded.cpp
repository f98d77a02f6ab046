#include "ui/guarded.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

#include <cstdio>
#include <exception>

namespace tickwell::ui {

void run_guarded(std::string_view what, const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        const std::string name = text::escape_controls(what);
        std::fprintf(stderr, "Tickwell: %s failed:\n%s\n", name.c_str(),
                     describe_exception(std::current_exception()).c_str());
    }
}

}  // namespace tickwell::ui
