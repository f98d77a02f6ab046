#pragma once

#include <functional>
#include <string_view>

namespace tickwell::ui {

// Runs `action`. A failure is reported with its traceback on standard error, never in the log,
// and the caller goes on: a failing menu action or timer leaves the application usable.
void run_guarded(std::string_view what, const std::function<void()>& action);

}  // namespace tickwell::ui
