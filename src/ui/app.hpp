#pragma once

#include "common/event_loop.hpp"
#include "ui/alert.hpp"
#include "ui/backend.hpp"
#include "ui/menu.hpp"
#include "ui/timer.hpp"
#include "ui/view.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tickwell::ui {

class HeadlessDriver;

// The application object of the status bar: a name, a title, an icon and a menu, shown by a
// backend, and the main loop that serves timers, menu choices and posted work. Built on the
// main thread, which later calls run(); everything but post() belongs to that thread.
// Changes of the title, the icon and the menu are shown after the running handler (before
// an alert, at once).
class App {
public:
    App(std::string name, std::shared_ptr<Backend> backend);
    virtual ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::string& name() const noexcept { return _name; }

    // The status item's text; unset until first set.
    const std::optional<std::string>& title() const noexcept { return _title; }
    void set_title(std::string title);

    // The image beside the title; a template image is drawn in the status bar's own colour.
    void set_icon(std::filesystem::path icon, bool is_template);

    const std::vector<MenuEntry>& menu() const noexcept { return _menu; }
    void set_menu(std::vector<MenuEntry> entries);

    // A stopped timer of the main loop (see Timer).
    std::shared_ptr<Timer> make_timer(Timer::Action action, std::chrono::milliseconds interval);

    // Shows a modal alert and holds the main thread until it is answered; the main loop does
    // not run meanwhile. 1 for the default button, 0 for the alternative one.
    int alert(const Alert& alert);
    int alert(std::string title, std::string message);
    int alert(std::string title, std::string message, std::string default_button,
              std::string alternative_button);

    // Runs the item's action as the user's choice of it, then shows what it changed; an item
    // without an action is ignored. A failure is reported on standard error and the
    // application goes on.
    void choose(MenuItem& item);

    // Queues `work` for the main thread from any thread; work runs in the order posted.
    // False (and `work` dropped) once the application has quit.
    bool post(std::function<void()> work);

    bool on_main_thread() const noexcept { return std::this_thread::get_id() == _main_thread; }

    // Shows the status item and runs the main loop on the main thread until quit(). Throws
    // RuntimeError on any other thread.
    void run();

    // Ends the main loop once the running handler returns; later work is dropped and run()
    // returns.
    void quit();
    bool has_quit() const;

    // What is shown now.
    View view() const;

    // The user is about to see the menu: brings its labels up to date (_menu_will_open) and
    // returns what is then to be shown, which counts as shown. Main thread.
    View open_menu();

protected:
    // Called by open_menu(); a failure is reported on standard error and the menu is shown
    // as it is.
    virtual void _menu_will_open() {}

private:
    friend class MenuItem;
    friend class HeadlessDriver;

    // The steps of run() before the loop turns.
    void _begin();
    void _view_changed();
    void _show_if_changed();

    std::string _name;
    std::shared_ptr<Backend> _backend;
    std::shared_ptr<EventLoop> _loop;
    std::thread::id _main_thread;
    std::optional<std::string> _title;
    std::optional<std::filesystem::path> _icon;
    bool _icon_is_template = false;
    std::vector<MenuEntry> _menu;
    std::vector<std::weak_ptr<Timer>> _timers;
    bool _started = false;
    bool _view_pending = true;
};

}  // namespace tickwell::ui
