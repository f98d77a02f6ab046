#pragma once

#include "ui/alert.hpp"

#include <string>
#include <string_view>

namespace tickwell::ui {

// Text for a terminal: control characters escaped (\n, \r, \xNN) so that no text, a client's
// symbol included, can move the cursor or forge output. Line breaks are kept when asked.
std::string terminal_text(std::string_view text, bool keep_line_breaks = false);

// An alert as lines of text: the title, then the message, each ending in a line break.
std::string alert_text(const Alert& alert);

}  // namespace tickwell::ui
