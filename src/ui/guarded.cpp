/*
 * Catches whatever an action throws, prints it on standard error under the action's name with
 * control characters escaped, and then returns normally.
 */
#include "ui/guarded.hpp"

#include "common/errors.hpp"
#include "common/standard_error.hpp"
#include "common/text.hpp"

#include <exception>

namespace tickwell::ui {

void run_guarded(std::string_view what, const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        const std::string name = text::escape_controls(what);
        standard_error::print("Tickwell: {} failed:\n{}\n", name,
                              describe_exception(std::current_exception()));
    }
}

}  // namespace tickwell::ui
