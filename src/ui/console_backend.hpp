#pragma once

#include "ui/backend.hpp"
#include "ui/line_queue.hpp"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace tickwell::ui {

// A backend for a person at a terminal. The menu is drawn when the main loop starts, when the
// user presses Enter on an empty line, after each chosen item and after an alert that no
// choice led to, each time with the state of that moment (App::open_menu); nothing is drawn
// on a timer, so neither a number being typed nor the log lines printed since are wiped. A
// change of the title is printed as one line. The item whose number the user types runs; each
// alert is shown with its numbered buttons and waits for the answer. Lines are read from `in`
// on a detached thread of its own, which shares the stream.
//
// An end of `in` is final unless `reads_on_after_end`, asked at each end, returns true, as at
// a terminal after Ctrl-D: the menu then says that Ctrl-D does not quit and reads on, and an
// open alert takes that end as its answer that needs no consent.
class ConsoleBackend final : public Backend {
public:
    ConsoleBackend(std::shared_ptr<std::istream> in, std::ostream& out,
                   std::function<bool()> reads_on_after_end = {});
    ConsoleBackend(const ConsoleBackend&) = delete;
    ConsoleBackend& operator=(const ConsoleBackend&) = delete;

    void start(App& app, MainThreadPoster post) override;
    void show(const View& view) override;
    int alert(const Alert& alert) override;

private:
    // Handles the next typed line as a menu choice (main thread).
    void _take_line();
    void _draw_menu();
    // Shows `text` after what waits for standard error (briefly: a slow reader of standard
    // error does not hold the menu up), so that what an action printed there, such as a file
    // it cannot show, comes before the menu or the alert that follows, on one terminal.
    void _write(const std::string& text);

    std::shared_ptr<std::istream> _in;
    std::ostream& _out;
    std::function<bool()> _reads_on_after_end;
    App* _app = nullptr;
    MainThreadPoster _post;
    std::shared_ptr<LineQueue> _lines = std::make_shared<LineQueue>();
    std::optional<View> _shown;
    std::string _title_printed;
    bool _choosing = false;  // a typed line's item runs; the menu follows it
    bool _menu_due = false;  // a drawing of the menu is posted
    std::string _note;       // shown under the menu until the next line is typed
    bool _told_input_closed = false;
};

}  // namespace tickwell::ui
