/*
 * Steps an application by hand on the calling thread. Starting, clicking and firing timers each
 * act directly and then end in run_posted, which drains the loop's ready work, so the effects of a
 * step can be read once it returns.
 */
#include "ui/headless_driver.hpp"

#include "common/errors.hpp"

#include <algorithm>

namespace tickwell::ui {

HeadlessDriver::HeadlessDriver(App& app, HeadlessBackend& backend) : _app(app), _backend(backend) {}

void HeadlessDriver::start() {
    _app._begin();
    run_posted();
}

std::size_t HeadlessDriver::run_posted() {
    if (!_app.on_main_thread()) throw RuntimeError("The driver runs on the main thread");
    // poll also runs handlers posted by the handlers it runs, and returns without waiting for a
    // timer that has not expired.
    return _app._loop->executor().context().poll();
}

void HeadlessDriver::click(std::string_view label) {
    const auto& menu = _app.menu();
    const auto found = std::find_if(menu.begin(), menu.end(), [label](const MenuEntry& entry) {
        return !entry.is_separator() && entry.item()->label() == label;
    });
    if (found == menu.end()) throw RuntimeError("No menu item \"" + std::string(label) + "\"");
    if (!found->item()->has_action()) {
        throw RuntimeError("The menu item \"" + std::string(label) + "\" cannot be chosen");
    }
    // The item stays alive even if its action replaces the menu.
    const auto item = found->item();
    _app.choose(*item);
    run_posted();
}

void HeadlessDriver::fire_timers() {
    // Strong references are collected before an action runs, so an action may drop timers or
    // change _app._timers without upsetting the loop below.
    std::vector<std::shared_ptr<Timer>> running;
    for (const auto& weak : _app._timers) {
        if (auto timer = weak.lock(); timer && timer->running())
            running.push_back(std::move(timer));
    }
    std::sort(running.begin(), running.end(),
              [](const auto& a, const auto& b) { return a->start_order() < b->start_order(); });
    for (const auto& timer : running) {
        // An earlier action may have stopped this timer since the list was made.
        if (timer->running()) timer->fire();
    }
    run_posted();
}

}  // namespace tickwell::ui
