#pragma once

#include "ui/backend.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tickwell::ui {

// An alert as it was shown, with the answer it got.
struct ShownAlert {
    Alert alert;
    int answer = 0;
};

// A backend without a display: keeps what is shown in memory and answers alerts itself,
// with scripted answers first, then 1 for a one-button alert and 0 for a two-button alert
// (nothing is installed or removed without the user's consent). Each alert is written to
// standard error. Readable from any thread.
class HeadlessBackend final : public Backend {
public:
    void start(App& app, MainThreadPoster post) override;
    void show(const View& view) override;
    int alert(const Alert& alert) override;

    // Answers for the next alerts, in order.
    void script_answers(const std::vector<int>& answers);

    // The last view shown; unset before the main loop starts.
    std::optional<View> shown() const;
    std::vector<ShownAlert> alerts() const;

private:
    mutable std::mutex _mutex;
    std::optional<View> _shown;
    std::deque<int> _answers;
    std::vector<ShownAlert> _alerts;
};

}  // namespace tickwell::ui
