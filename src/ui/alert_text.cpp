/*
 * Makes text fit for a terminal, escaping it whole or, where line breaks are to stay, piece by
 * piece between them.
 */
#include "ui/alert_text.hpp"

#include "common/text.hpp"

namespace tickwell::ui {

std::string terminal_text(std::string_view text, bool keep_line_breaks) {
    if (!keep_line_breaks) return text::escape_controls(text);
    std::string out;
    bool first = true;
    for (const auto line : text::split_keep_empty(text, '\n')) {
        // "a\n" splits into "a" and "", so its closing break survives.
        if (!first) out += '\n';
        out += text::escape_controls(line);
        first = false;
    }
    return out;
}

std::string alert_text(const Alert& alert) {
    return "== " + terminal_text(alert.title) + " ==\n" + terminal_text(alert.message, true) + "\n";
}

}  // namespace tickwell::ui
