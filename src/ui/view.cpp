/*
 * Builds a fresh list of menu labels in menu order; a separator's own label text is ignored.
 */
#include "ui/view.hpp"

namespace tickwell::ui {

std::vector<std::string> View::labels() const {
    std::vector<std::string> labels;
    labels.reserve(menu.size());
    for (const auto& entry : menu) {
        labels.push_back(entry.separator ? std::string(SEPARATOR_LABEL) : entry.label);
    }
    return labels;
}

}  // namespace tickwell::ui
