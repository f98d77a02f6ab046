#include "ui/menu.hpp"

#include "common/errors.hpp"
#include "ui/app.hpp"

namespace tickwell::ui {

std::shared_ptr<MenuItem> MenuItem::create(std::string label, Action action) {
    return std::make_shared<MenuItem>(std::move(label), std::move(action));
}

MenuItem::MenuItem(std::string label, Action action)
    : label_(std::move(label)), action_(std::move(action)) {}

void MenuItem::set_label(std::string label) {
    if (label == label_) return;
    label_ = std::move(label);
    if (shown_by_ != nullptr) shown_by_->view_changed();
}

MenuEntry::MenuEntry(std::shared_ptr<MenuItem> item) : item_(std::move(item)) {
    if (item_ == nullptr) throw RuntimeError("A menu entry needs an item or a separator");
}

}  // namespace tickwell::ui
