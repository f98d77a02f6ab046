#pragma once

#include <optional>
#include <string>

namespace tickwell::ui {

// A modal alert: title and message shown verbatim, a default button and, when set, an
// alternative button. Answered with 1 for the default button and 0 for the alternative.
struct Alert {
    std::string title;
    std::string message;
    std::string default_button = "OK";
    std::optional<std::string> alternative_button;
};

}  // namespace tickwell::ui
