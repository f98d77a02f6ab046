/*
 * Builds menu items and entries, and tells the application that shows an item when its label
 * changes.
 */
#include "ui/menu.hpp"

#include "common/errors.hpp"
#include "ui/app.hpp"

namespace tickwell::ui {

std::shared_ptr<MenuItem> MenuItem::create(std::string label, Action action) {
    return std::make_shared<MenuItem>(std::move(label), std::move(action));
}

MenuItem::MenuItem(std::string label, Action action)
    : _label(std::move(label)), _action(std::move(action)) {}

void MenuItem::set_label(std::string label) {
    // An unchanged label returns early, so repeated updates do not notify the application.
    if (label == _label) return;
    _label = std::move(label);
    if (_shown_by != nullptr) _shown_by->_view_changed();
}

MenuEntry::MenuEntry(std::shared_ptr<MenuItem> item) : _item(std::move(item)) {
    // A null item would otherwise pass as a separator, which is_separator recognises by the null
    // pointer.
    if (_item == nullptr) throw RuntimeError("A menu entry needs an item or a separator");
}

}  // namespace tickwell::ui
