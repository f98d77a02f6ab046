#include "ui/headless_driver.hpp"

#include "common/errors.hpp"

#include <algorithm>

namespace tickwell::ui {

HeadlessDriver::HeadlessDriver(App& app, HeadlessBackend& backend) : app_(app), backend_(backend) {}

void HeadlessDriver::start() {
    app_.begin();
    run_posted();
}

std::size_t HeadlessDriver::run_posted() {
    if (!app_.on_main_thread()) throw RuntimeError("The driver runs on the main thread");
    return app_.loop_->executor().context().poll();
}

void HeadlessDriver::click(std::string_view label) {
    const auto& menu = app_.menu();
    const auto found = std::find_if(menu.begin(), menu.end(), [label](const MenuEntry& entry) {
        return !entry.is_separator() && entry.item()->label() == label;
    });
    if (found == menu.end()) throw RuntimeError("No menu item \"" + std::string(label) + "\"");
    if (!found->item()->has_action()) {
        throw RuntimeError("The menu item \"" + std::string(label) + "\" cannot be chosen");
    }
    // The item stays alive even if its action replaces the menu.
    const auto item = found->item();
    app_.choose(*item);
    run_posted();
}

void HeadlessDriver::fire_timers() {
    std::vector<std::shared_ptr<Timer>> running;
    for (const auto& weak : app_.timers_) {
        if (auto timer = weak.lock(); timer && timer->running()) running.push_back(std::move(timer));
    }
    std::sort(running.begin(), running.end(),
              [](const auto& a, const auto& b) { return a->start_order() < b->start_order(); });
    for (const auto& timer : running) {
        if (timer->running()) timer->fire();
    }
    run_posted();
}

}  // namespace tickwell::ui
