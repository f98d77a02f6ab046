#pragma once

#include "ui/alert.hpp"
#include "ui/view.hpp"

#include <functional>

namespace tickwell::ui {

class App;

// Queues work for the main thread from any thread; false once the application has quit or
// is gone.
using MainThreadPoster = std::function<bool(std::function<void()>)>;

// Where the status item is shown and the user answers. Called on the main thread only.
class Backend {
public:
    virtual ~Backend() = default;

    // The main loop is about to start. A backend that takes the user's input from another
    // thread hands it over with `post`; what it posts may use `app`.
    virtual void start(App& app, MainThreadPoster post) = 0;

    // The title, the icon or the menu changed; `view` is the whole new state.
    virtual void show(const View& view) = 0;

    // Shows a modal alert and waits for the answer without running the main loop:
    // 1 for the default button, 0 for the alternative one.
    virtual int alert(const Alert& alert) = 0;
};

}  // namespace tickwell::ui
