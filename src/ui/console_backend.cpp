#include "ui/console_backend.hpp"

#include "common/errors.hpp"
#include "common/standard_error.hpp"
#include "common/text.hpp"
#include "ui/alert_text.hpp"
#include "ui/app.hpp"
#include "ui/console_text.hpp"

#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

namespace tickwell::ui {

namespace {

// How long the reader pauses after an end of input that is not final, before it reads again:
// a terminal that reports an end at every read (one left in a raw mode by another program)
// then costs a few lines a second, not a busy thread and a queue that grows.
constexpr std::chrono::milliseconds END_OF_INPUT_PAUSE{100};

// How long the console lets standard error catch up before it shows something.
constexpr std::chrono::milliseconds STANDARD_ERROR_WAIT{200};

}  // namespace

ConsoleBackend::ConsoleBackend(std::shared_ptr<std::istream> in, std::ostream& out,
                               std::function<bool()> reads_on_after_end)
    : _in(std::move(in)), _out(out), _reads_on_after_end(std::move(reads_on_after_end)) {}

void ConsoleBackend::start(App& app, MainThreadPoster post) {
    _app = &app;
    _post = post;
    auto handle_line = [this]() { _take_line(); };
    // Detached: a terminal may never end its input, and the thread holds what it uses.
    std::thread([in = _in, lines = _lines, post = std::move(post), handle_line,
                 reads_on = _reads_on_after_end]() {
        try {
            for (;;) {
                std::string line;
                const bool got = static_cast<bool>(std::getline(*in, line));
                if (got) {
                    lines->push(std::move(line));
                    post(handle_line);
                }
                if (!in->eof()) {
                    if (got) continue;
                    break;
                }
                if (!reads_on || !reads_on()) break;
                in->clear();
                lines->push_end();
                post(handle_line);
                std::this_thread::sleep_for(END_OF_INPUT_PAUSE);
            }
        } catch (...) {
            standard_error::print("Tickwell: reading the terminal failed: {}\n",
                                  describe_exception(std::current_exception()));
        }
        lines->close();
        post(handle_line);
    }).detach();
}

void ConsoleBackend::show(const View& view) {
    const bool first = !_shown;
    _shown = view;
    if (first) {
        _draw_menu();
        return;
    }
    const std::string title = view.title.value_or(view.name);
    if (_choosing || title == _title_printed) return;
    _title_printed = title;
    _write(terminal_text(title) + '\n');
}

int ConsoleBackend::alert(const Alert& alert) {
    int answer = 0;
    _write('\n' + render_alert(alert));
    for (;;) {
        const auto line = _lines->wait_pop();
        // Without input nothing is done that needs the user's consent.
        if (!line) {
            answer = alert.alternative_button ? 0 : 1;
            break;
        }
        if (const auto given = parse_alert_answer(*line, alert)) {
            answer = *given;
            break;
        }
        _write(alert_answer_hint(*line, alert));
    }
    // An alert of the application's own (not of a chosen item) is followed by the menu once
    // the main thread is free again.
    if (!_choosing && !_menu_due && _post) {
        _menu_due = _post([this]() {
            if (_menu_due) _draw_menu();
        });
    }
    return answer;
}

void ConsoleBackend::_take_line() {
    const auto input = _lines->try_pop();
    if (!input) {
        if (!_lines->finished() || _told_input_closed) return;
        _told_input_closed = true;
        _note = "Input has ended: the menu cannot be used here any more.";
        _draw_menu();
        return;
    }
    if (!*input) {
        _write("Ctrl-D does not quit Tickwell: choose Quit, or press Ctrl-C.\n");
        return;
    }
    const std::string& line = **input;
    _note.clear();
    std::vector<std::shared_ptr<MenuItem>> choices;
    for (const auto& entry : _app->menu()) {
        if (!entry.is_separator() && entry.item()->has_action()) choices.push_back(entry.item());
    }
    if (const auto index = parse_choice(line, choices.size())) {
        _choosing = true;
        _app->choose(*choices[*index]);
        _choosing = false;
        if (_app->has_quit()) return;
    } else if (!text::trim_ascii(line).empty()) {
        _note = unknown_choice_note(line, choices.size());
    }
    _draw_menu();
}

void ConsoleBackend::_draw_menu() {
    _menu_due = false;
    if (!_shown) return;
    _shown = _app->open_menu();
    _title_printed = _shown->title.value_or(_shown->name);
    _write('\n' + render_menu(*_shown, _note));
}

void ConsoleBackend::_write(const std::string& text) {
    standard_error::drain(STANDARD_ERROR_WAIT);
    _out << text << std::flush;
}

}  // namespace tickwell::ui
