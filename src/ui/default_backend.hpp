#pragma once

#include "ui/backend.hpp"

#include <memory>

namespace tickwell::ui {

// The console backend on standard input and output when both are a terminal and the process
// is in its foreground process group (not a background job of a shell), otherwise the
// headless backend.
std::shared_ptr<Backend> make_default_backend();

}  // namespace tickwell::ui
