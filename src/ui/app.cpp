/*
 * Setters only mark the view as pending; a task posted to the main loop, or an alert or menu
 * choice that comes sooner, hands the backend the whole view. The mark is set from the start, so
 * changes made before run() post nothing and _begin() shows them together, once the backend has
 * started.
 */
#include "ui/app.hpp"

#include "common/errors.hpp"
#include "ui/guarded.hpp"

namespace tickwell::ui {

App::App(std::string name, std::shared_ptr<Backend> backend)
    : _name(std::move(name)),
      _backend(std::move(backend)),
      _loop(EventLoop::create("main")),
      _main_thread(std::this_thread::get_id()) {}

App::~App() {
    for (const auto& entry : _menu) {
        // An item can outlive this app, or by now belong to another app's menu, whose pointer must
        // stay.
        if (!entry.is_separator() && entry.item()->_shown_by == this)
            entry.item()->_shown_by = nullptr;
    }
    _loop->close();
}

void App::set_title(std::string title) {
    if (_title == title) return;
    _title = std::move(title);
    _view_changed();
}

void App::set_icon(std::filesystem::path icon, bool is_template) {
    _icon = std::move(icon);
    _icon_is_template = is_template;
    _view_changed();
}

void App::set_menu(std::vector<MenuEntry> entries) {
    // Clearing comes before setting, so an item in both the old and the new menu ends up pointing
    // here.
    for (const auto& entry : _menu) {
        if (!entry.is_separator()) entry.item()->_shown_by = nullptr;
    }
    _menu = std::move(entries);
    for (const auto& entry : _menu) {
        if (!entry.is_separator()) entry.item()->_shown_by = this;
    }
    _view_changed();
}

std::shared_ptr<Timer> App::make_timer(Timer::Action action, std::chrono::milliseconds interval) {
    std::shared_ptr<Timer> timer(new Timer(_loop, std::move(action), interval));
    _timers.push_back(timer);
    return timer;
}

int App::alert(const Alert& alert) {
    // The posted task cannot run while the alert holds the main thread.
    _show_if_changed();
    return _backend->alert(alert) == 1 ? 1 : 0;
}

int App::alert(std::string title, std::string message) {
    Alert one_button;
    one_button.title = std::move(title);
    one_button.message = std::move(message);
    return alert(one_button);
}

int App::alert(std::string title, std::string message, std::string default_button,
               std::string alternative_button) {
    return alert(Alert{std::move(title), std::move(message), std::move(default_button),
                       std::move(alternative_button)});
}

void App::choose(MenuItem& item) {
    if (!item.has_action()) return;
    run_guarded("menu action \"" + item.label() + "\"", [&item]() { item._action(item); });
    _show_if_changed();
}

bool App::post(std::function<void()> work) { return _loop->try_post(std::move(work)); }

void App::run() {
    if (!on_main_thread()) {
        throw RuntimeError("The application must run on the thread that built it");
    }
    _begin();
    _loop->run();
}

void App::quit() { _loop->close(); }

bool App::has_quit() const { return _loop->closed(); }

View App::view() const {
    View view{_name, _title, _icon, _icon_is_template, {}};
    view.menu.reserve(_menu.size());
    for (const auto& entry : _menu) {
        if (entry.is_separator()) {
            view.menu.push_back({true, {}, false});
        } else {
            view.menu.push_back({false, entry.item()->label(), entry.item()->has_action()});
        }
    }
    return view;
}

View App::open_menu() {
    run_guarded("menu update", [this]() { _menu_will_open(); });
    // Cleared after the update: its changes are in the returned view, and the task they posted
    // then finds nothing to show.
    _view_pending = false;
    return view();
}

void App::_begin() {
    _started = true;
    // The poster holds the loop, not the app, so a backend thread may still call it after the app
    // is gone and gets false.
    _backend->start(*this, [loop = _loop](std::function<void()> work) {
        return loop->try_post(std::move(work));
    });
    _show_if_changed();
}

void App::_view_changed() {
    // A title and an icon set in one handler share one task.
    if (_view_pending) return;
    _view_pending = true;
    if (_started) _loop->try_post([this]() { _show_if_changed(); });
}

void App::_show_if_changed() {
    if (!_started || !_view_pending) return;
    // Cleared before show(), so that a change made during it is queued anew.
    _view_pending = false;
    _backend->show(view());
}

}  // namespace tickwell::ui
