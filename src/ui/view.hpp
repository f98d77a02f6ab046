#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickwell::ui {

// How a separator reads in a list of menu labels.
inline constexpr std::string_view SEPARATOR_LABEL = "---";

struct ViewEntry {
    bool separator = false;
    std::string label;
    bool can_choose = false;  // the item has an action

    bool operator==(const ViewEntry&) const = default;
};

// What the status item shows: a copy taken on the main thread.
struct View {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::filesystem::path> icon;
    bool icon_is_template = false;
    std::vector<ViewEntry> menu;

    // The menu's labels, separators as SEPARATOR_LABEL.
    std::vector<std::string> labels() const;

    bool operator==(const View&) const = default;
};

}  // namespace tickwell::ui
