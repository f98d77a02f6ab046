#include "ui/headless_backend.hpp"

#include "ui/alert_text.hpp"

#include <cstdio>

namespace tickwell::ui {

void HeadlessBackend::start(App&, MainThreadPoster) {}

void HeadlessBackend::show(const View& view) {
    std::lock_guard lock(mutex_);
    shown_ = view;
}

int HeadlessBackend::alert(const Alert& alert) {
    int answer = alert.alternative_button ? 0 : 1;
    bool scripted = false;
    {
        std::lock_guard lock(mutex_);
        if (!answers_.empty()) {
            answer = answers_.front();
            answers_.pop_front();
            scripted = true;
        }
        alerts_.push_back({alert, answer});
    }
    const std::string& button =
        answer == 1 || !alert.alternative_button ? alert.default_button : *alert.alternative_button;
    const std::string text = alert_text(alert) + "-> " + terminal_text(button) +
                             (scripted ? " (scripted)\n" : " (no display)\n");
    std::fputs(text.c_str(), stderr);
    return answer;
}

void HeadlessBackend::script_answers(const std::vector<int>& answers) {
    std::lock_guard lock(mutex_);
    answers_.insert(answers_.end(), answers.begin(), answers.end());
}

std::optional<View> HeadlessBackend::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::vector<ShownAlert> HeadlessBackend::alerts() const {
    std::lock_guard lock(mutex_);
    return alerts_;
}

}  // namespace tickwell::ui
