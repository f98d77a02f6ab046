#include "ui/console_backend.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "ui/alert_text.hpp"
#include "ui/app.hpp"
#include "ui/console_text.hpp"

#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

namespace tickwell::ui {

ConsoleBackend::ConsoleBackend(std::shared_ptr<std::istream> in, std::ostream& out)
    : in_(std::move(in)), out_(out) {}

void ConsoleBackend::start(App& app, MainThreadPoster post) {
    post_ = post;
    auto handle_line = [this, &app]() { take_line(app); };
    // Detached: a terminal may never end its input, and the thread holds what it uses.
    std::thread([in = in_, lines = lines_, post = std::move(post), handle_line]() {
        try {
            std::string line;
            while (std::getline(*in, line)) {
                lines->push(std::move(line));
                post(handle_line);
            }
        } catch (...) {
            std::fprintf(stderr, "Tickwell: reading the terminal failed: %s\n",
                         describe_exception(std::current_exception()).c_str());
        }
        lines->close();
        post(handle_line);
    }).detach();
}

void ConsoleBackend::show(const View& view) {
    const bool first = !shown_;
    shown_ = view;
    if (first) {
        draw_menu();
        return;
    }
    const std::string title = view.title.value_or(view.name);
    if (choosing_ || title == title_printed_) return;
    title_printed_ = title;
    out_ << terminal_text(title) << '\n' << std::flush;
}

int ConsoleBackend::alert(const Alert& alert) {
    int answer = 0;
    for (;;) {
        out_ << '\n' << render_alert(alert) << std::flush;
        const auto line = lines_->wait_pop();
        // Without input nothing is done that needs the user's consent.
        if (!line) {
            answer = alert.alternative_button ? 0 : 1;
            break;
        }
        if (const auto given = parse_alert_answer(*line, alert)) {
            answer = *given;
            break;
        }
    }
    // An alert of the application's own (not of a chosen item) is followed by the menu once
    // the main thread is free again.
    if (!choosing_ && !menu_due_ && post_) {
        menu_due_ = post_([this]() {
            if (menu_due_) draw_menu();
        });
    }
    return answer;
}

void ConsoleBackend::take_line(App& app) {
    const auto line = lines_->try_pop();
    if (!line) {
        if (!lines_->finished() || told_input_closed_) return;
        told_input_closed_ = true;
        note_ = "Input has ended: the menu cannot be used here any more.";
        draw_menu();
        return;
    }
    note_.clear();
    std::vector<std::shared_ptr<MenuItem>> choices;
    for (const auto& entry : app.menu()) {
        if (!entry.is_separator() && entry.item()->has_action()) choices.push_back(entry.item());
    }
    if (const auto index = parse_choice(*line, choices.size())) {
        choosing_ = true;
        app.choose(*choices[*index]);
        choosing_ = false;
        if (app.has_quit()) return;
    } else if (const auto typed = text::trim_ascii(*line); !typed.empty()) {
        note_ = "No menu item \"" + std::string(typed) + "\": type a number from 1 to " +
                std::to_string(choices.size()) + ".";
    }
    draw_menu();
}

void ConsoleBackend::draw_menu() {
    menu_due_ = false;
    if (!shown_) return;
    title_printed_ = shown_->title.value_or(shown_->name);
    out_ << '\n' << render_menu(*shown_, note_) << std::flush;
}

}  // namespace tickwell::ui
