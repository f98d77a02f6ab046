#include "ui/console_backend.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "ui/app.hpp"
#include "ui/console_text.hpp"

#include <cstdio>
#include <iostream>
#include <vector>

namespace tickwell::ui {

namespace {
constexpr std::string_view CLEAR_SCREEN = "\x1b[H\x1b[2J";
}

ConsoleBackend::ConsoleBackend(std::istream& in, std::ostream& out, bool redraw)
    : in_(in), out_(out), redraw_(redraw) {}

ConsoleBackend::~ConsoleBackend() {
    if (!reader_.joinable()) return;
    // Standard input may never end; any other input has ended by now.
    if (&in_ == &std::cin) {
        reader_.detach();
    } else {
        reader_.join();
    }
}

void ConsoleBackend::start(App& app, MainThreadPoster post) {
    auto handle_line = [this, &app]() { take_line(app); };
    reader_ = std::thread([in = &in_, lines = lines_, post = std::move(post), handle_line]() {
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
    });
}

void ConsoleBackend::show(const View& view) {
    shown_ = view;
    shown_since_line_ = true;
    redisplay();
}

int ConsoleBackend::alert(const Alert& alert) {
    for (;;) {
        out_ << '\n' << render_alert(alert) << std::flush;
        const auto line = lines_->wait_pop();
        // Without input nothing is done that needs the user's consent.
        if (!line) return alert.alternative_button ? 0 : 1;
        if (const auto answer = parse_alert_answer(*line, alert)) return *answer;
    }
}

void ConsoleBackend::take_line(App& app) {
    const auto line = lines_->try_pop();
    if (!line) {
        if (!lines_->finished() || told_input_closed_) return;
        told_input_closed_ = true;
        note_ = "Input has ended: the menu cannot be used here any more.";
        redisplay();
        return;
    }
    note_.clear();
    shown_since_line_ = false;
    std::vector<std::shared_ptr<MenuItem>> choices;
    for (const auto& entry : app.menu()) {
        if (!entry.is_separator() && entry.item()->has_action()) choices.push_back(entry.item());
    }
    if (const auto index = parse_choice(*line, choices.size())) {
        app.choose(*choices[*index]);
    } else if (const auto typed = text::trim_ascii(*line); !typed.empty()) {
        note_ = "No menu item \"" + std::string(typed) + "\": type a number from 1 to " +
                std::to_string(choices.size()) + ".";
    }
    // The choice's changes have been shown already; otherwise show the menu again.
    if (!shown_since_line_) redisplay();
}

void ConsoleBackend::redisplay() {
    if (!shown_) return;
    out_ << (redraw_ ? CLEAR_SCREEN : "\n") << render_menu(*shown_, note_) << std::flush;
}

}  // namespace tickwell::ui
