#pragma once

#include "ui/alert.hpp"
#include "ui/view.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tickwell::ui {

// The status item as lines of text: the title (the application's name while no title is
// set), then the menu: status lines and separators indented, the items that can be chosen
// numbered from 1; then `note` when there is one, and the prompt on a line of its own, so
// that log lines printed meanwhile do not run into it.
std::string render_menu(const View& view, std::string_view note = {});

// The index, among the items that can be chosen, of the number typed on `line` (0 for "1");
// nullopt when the line holds no number from 1 to `choices`.
std::optional<std::size_t> parse_choice(std::string_view line, std::size_t choices);

// The note under the menu for a typed `line` that names no item: the line (its start, when
// it is long) and the numbers to type.
std::string unknown_choice_note(std::string_view line, std::size_t choices);

// The alert with its buttons numbered from 1, the default button first.
std::string render_alert(const Alert& alert);

// The answer that `line` gives an alert: 1 for the default button, 0 for the alternative;
// nullopt when the line names neither. A one-button alert takes any line as its answer.
std::optional<int> parse_alert_answer(std::string_view line, const Alert& alert);

// The line that follows a `line` that answers no button of a two-button alert: what to type
// for each button.
std::string alert_answer_hint(std::string_view line, const Alert& alert);

}  // namespace tickwell::ui
