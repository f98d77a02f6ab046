#include "ui/app.hpp"

#include "common/errors.hpp"
#include "ui/guarded.hpp"

namespace tickwell::ui {

App::App(std::string name, std::shared_ptr<Backend> backend)
    : name_(std::move(name)),
      backend_(std::move(backend)),
      loop_(EventLoop::create("main")),
      main_thread_(std::this_thread::get_id()) {}

App::~App() {
    for (const auto& entry : menu_) {
        if (!entry.is_separator() && entry.item()->shown_by_ == this) entry.item()->shown_by_ = nullptr;
    }
    loop_->close();
}

void App::set_title(std::string title) {
    if (title_ == title) return;
    title_ = std::move(title);
    view_changed();
}

void App::set_icon(std::filesystem::path icon, bool is_template) {
    icon_ = std::move(icon);
    icon_is_template_ = is_template;
    view_changed();
}

void App::set_menu(std::vector<MenuEntry> entries) {
    for (const auto& entry : menu_) {
        if (!entry.is_separator()) entry.item()->shown_by_ = nullptr;
    }
    menu_ = std::move(entries);
    for (const auto& entry : menu_) {
        if (!entry.is_separator()) entry.item()->shown_by_ = this;
    }
    view_changed();
}

std::shared_ptr<Timer> App::make_timer(Timer::Action action, std::chrono::milliseconds interval) {
    std::shared_ptr<Timer> timer(new Timer(loop_, std::move(action), interval));
    timers_.push_back(timer);
    return timer;
}

int App::alert(const Alert& alert) {
    show_if_changed();
    return backend_->alert(alert) == 1 ? 1 : 0;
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
    run_guarded("menu action \"" + item.label() + "\"", [&item]() { item.action_(item); });
    show_if_changed();
}

bool App::post(std::function<void()> work) { return loop_->try_post(std::move(work)); }

void App::run() {
    if (!on_main_thread()) {
        throw RuntimeError("The application must run on the thread that built it");
    }
    begin();
    loop_->run();
}

void App::quit() { loop_->close(); }

bool App::has_quit() const { return loop_->closed(); }

View App::view() const {
    View view{name_, title_, icon_, icon_is_template_, {}};
    view.menu.reserve(menu_.size());
    for (const auto& entry : menu_) {
        if (entry.is_separator()) {
            view.menu.push_back({true, {}, false});
        } else {
            view.menu.push_back({false, entry.item()->label(), entry.item()->has_action()});
        }
    }
    return view;
}

void App::begin() {
    started_ = true;
    backend_->start(*this, [loop = loop_](std::function<void()> work) {
        return loop->try_post(std::move(work));
    });
    show_if_changed();
}

void App::view_changed() {
    if (view_pending_) return;
    view_pending_ = true;
    if (started_) loop_->try_post([this]() { show_if_changed(); });
}

void App::show_if_changed() {
    if (!started_ || !view_pending_) return;
    view_pending_ = false;
    backend_->show(view());
}

}  // namespace tickwell::ui
