#pragma once

#include "ui/backend.hpp"
#include "ui/line_queue.hpp"

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tickwell::ui {

// A backend for a person at a terminal: shows the title and the menu whenever they change,
// runs the item whose number the user types, and shows each alert with its numbered buttons
// and waits for the answer. Lines are read from `in` on a thread of its own.
class ConsoleBackend final : public Backend {
public:
    // `redraw` clears the screen before each showing, so that the menu stays in place.
    ConsoleBackend(std::istream& in, std::ostream& out, bool redraw);
    ~ConsoleBackend() override;
    ConsoleBackend(const ConsoleBackend&) = delete;
    ConsoleBackend& operator=(const ConsoleBackend&) = delete;

    void start(App& app, MainThreadPoster post) override;
    void show(const View& view) override;
    int alert(const Alert& alert) override;

private:
    // Handles the next typed line as a menu choice (main thread).
    void take_line(App& app);
    void redisplay();

    std::istream& in_;
    std::ostream& out_;
    bool redraw_;
    std::shared_ptr<LineQueue> lines_ = std::make_shared<LineQueue>();
    std::thread reader_;
    bool shown_since_line_ = false;
    std::optional<View> shown_;
    std::string note_;  // shown under the menu until the next line is typed
    bool told_input_closed_ = false;
};

}  // namespace tickwell::ui
