#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tickwell::ui {

class App;

// An entry of the status item's menu. Its label can change at any time (on the main thread)
// and is shown at once. An item without an action cannot be chosen and is drawn greyed out:
// the status lines are such items.
class MenuItem {
public:
    using Action = std::function<void(MenuItem&)>;

    static std::shared_ptr<MenuItem> create(std::string label, Action action = {});
    MenuItem(std::string label, Action action);
    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;

    const std::string& label() const noexcept { return _label; }
    void set_label(std::string label);
    bool has_action() const noexcept { return static_cast<bool>(_action); }

private:
    friend class App;

    std::string _label;
    Action _action;
    App* _shown_by = nullptr;  // the application whose menu holds the item
};

// The separator marker of a menu.
struct Separator {};
inline constexpr Separator separator{};

// One place of a menu: an item or a separator.
class MenuEntry {
public:
    // Implicit, so that a menu is written as a brace list of items and separators.
    // Throws RuntimeError for a null item.
    MenuEntry(std::shared_ptr<MenuItem> item);
    MenuEntry(Separator) {}

    bool is_separator() const noexcept { return _item == nullptr; }
    // The item, or null for a separator.
    const std::shared_ptr<MenuItem>& item() const noexcept { return _item; }

private:
    std::shared_ptr<MenuItem> _item;
};

}  // namespace tickwell::ui
