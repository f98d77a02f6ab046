/*
 * Stands in for a display by recording the last view and each alert, and by answering alerts at
 * once. script_answers fills a queue from which each alert takes one entry. One mutex guards all
 * of this state, and the readers return copies, so no caller holds a reference into it.
 */
#include "ui/headless_backend.hpp"

#include "common/standard_error.hpp"
#include "ui/alert_text.hpp"

namespace tickwell::ui {

void HeadlessBackend::start(App&, MainThreadPoster) {}

void HeadlessBackend::show(const View& view) {
    std::lock_guard lock(_mutex);
    _shown = view;
}

int HeadlessBackend::alert(const Alert& alert) {
    int answer = alert.alternative_button ? 0 : 1;
    bool scripted = false;
    {
        std::lock_guard lock(_mutex);
        if (!_answers.empty()) {
            answer = _answers.front();
            _answers.pop_front();
            scripted = true;
        }
        _alerts.push_back({alert, answer});
    }
    // A one-button alert names its default button even when a scripted 0 is recorded and returned.
    const std::string& button =
        answer == 1 || !alert.alternative_button ? alert.default_button : *alert.alternative_button;
    const std::string text = alert_text(alert) + "-> " + terminal_text(button) +
                             (scripted ? " (scripted)\n" : " (no display)\n");
    // Written after the lock is released, so that a slow standard error does not hold up threads
    // reading the record.
    standard_error::write(text);
    return answer;
}

void HeadlessBackend::script_answers(const std::vector<int>& answers) {
    std::lock_guard lock(_mutex);
    _answers.insert(_answers.end(), answers.begin(), answers.end());
}

std::optional<View> HeadlessBackend::shown() const {
    std::lock_guard lock(_mutex);
    return _shown;
}

std::vector<ShownAlert> HeadlessBackend::alerts() const {
    std::lock_guard lock(_mutex);
    return _alerts;
}

}  // namespace tickwell::ui
