#pragma once

#include "ui/app.hpp"
#include "ui/headless_backend.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickwell::ui {

// Drives an application shown by a HeadlessBackend from a test. The calling thread is the
// main thread and the main loop does not run on its own: start() does what run() does when
// the loop starts, and each step then runs the work that has been posted meanwhile.
class HeadlessDriver {
public:
    HeadlessDriver(App& app, HeadlessBackend& backend);

    // The loop starts: the status item is shown, then the timers' first firings (in start
    // order) and the work posted so far run.
    void start();

    // Runs the work posted to the main thread so far, in order; returns how many handlers ran.
    std::size_t run_posted();

    // Chooses the first menu item with this label, then runs posted work. Throws RuntimeError
    // when no item has the label or the item has no action.
    void click(std::string_view label);

    // Fires every running timer once, in start order, then runs posted work.
    void fire_timers();

    std::optional<std::string> title() const { return _app.title(); }
    // The menu's labels now, separators as SEPARATOR_LABEL.
    std::vector<std::string> labels() const { return _app.view().labels(); }

    void script_answers(const std::vector<int>& answers) { _backend.script_answers(answers); }
    std::vector<ShownAlert> alerts() const { return _backend.alerts(); }

private:
    App& _app;
    HeadlessBackend& _backend;
};

}  // namespace tickwell::ui
