/*
 * Turns a view or an alert into the text a console prints, and a typed line back into a choice.
 * The functions keep no state, so a number means the same when printed and when typed only because
 * both sides count the choosable entries alike, from 1 in menu order. The menu and two-button
 * alerts share parse_choice for reading that number.
 */
#include "ui/console_text.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "ui/alert_text.hpp"

#include <fmt/core.h>

#include <charconv>

namespace tickwell::ui {

namespace {

constexpr std::string_view INDENT = "     ";  // as wide as a number column and ". "

// Characters (code points) of a typed line that a note repeats.
constexpr std::size_t ECHO_LIMIT = 40;

std::string numbered(std::size_t number, std::string_view label) {
    return fmt::format("{:>3}. {}\n", number, terminal_text(label));
}

// A typed line as a note repeats it, in quotes: whole, or its start and an ellipsis.
std::string echo(std::string_view line) {
    const std::string_view typed = text::trim_ascii(line);
    // The ellipsis appears only when the head is shorter than the trimmed line: 40 characters are
    // repeated whole, 41 lose the last one.
    const std::string_view head = utf8::first_code_points(typed, ECHO_LIMIT);
    return "\"" + std::string(head) + (head.size() < typed.size() ? "\u2026\"" : "\"");
}

}  // namespace

std::string render_menu(const View& view, std::string_view note) {
    std::string out = terminal_text(view.title.value_or(view.name)) + "\n";
    std::size_t number = 0;
    for (const auto& entry : view.menu) {
        if (entry.separator) {
            out += std::string(INDENT) + std::string(SEPARATOR_LABEL) + "\n";
        } else if (entry.can_choose) {
            // Only choosable entries advance the number, so it is not the place in view.menu: an
            // item, a separator and an item print as 1, unnumbered and 2.
            out += numbered(++number, entry.label);
        } else {
            out += std::string(INDENT) + terminal_text(entry.label) + "\n";
        }
    }
    if (!note.empty()) out += terminal_text(note) + "\n";
    return out + "Type a number and press Enter; Enter alone shows this menu again.\n";
}

std::optional<std::size_t> parse_choice(std::string_view line, std::size_t choices) {
    const std::string_view digits = text::trim_ascii(line);
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The end check refuses trailing text: "2x" parses as 2 but stops before the x. "-1", "0" and
    // a number too large for size_t give nullopt as well.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        number < 1 || number > choices) {
        return std::nullopt;
    }
    return number - 1;
}

std::string unknown_choice_note(std::string_view line, std::size_t choices) {
    // The echoed line is still raw here; terminal_text is applied when render_menu prints the
    // note.
    return fmt::format("No menu item {}: type a number from 1 to {}.", echo(line), choices);
}

std::string render_alert(const Alert& alert) {
    std::string out = alert_text(alert) + numbered(1, alert.default_button);
    if (!alert.alternative_button) return out + "Press Enter.\n";
    return out + numbered(2, *alert.alternative_button) + "Type 1 or 2 and press Enter.\n";
}

std::optional<int> parse_alert_answer(std::string_view line, const Alert& alert) {
    if (!alert.alternative_button) return 1;
    const auto choice = parse_choice(line, 2);
    if (!choice) return std::nullopt;
    // parse_choice counts from 0: typed 1 is index 0 and gives answer 1, typed 2 is index 1 and
    // gives answer 0.
    return *choice == 0 ? 1 : 0;
}

std::string alert_answer_hint(std::string_view line, const Alert& alert) {
    const std::string choices =
        fmt::format("type 1 for {} or 2 for {}, then press Enter.", alert.default_button,
                    alert.alternative_button.value_or(""));
    const bool empty = text::trim_ascii(line).empty();
    return terminal_text(empty ? "Please " + choices : "No answer " + echo(line) + ": " + choices) +
           "\n";
}

}  // namespace tickwell::ui
