#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tickwell {

// The record type of every payload, report and message that crosses components.
// Insertion order is kept; replacing a value keeps its place.
using Json = nlohmann::ordered_json;

namespace json {

enum class Style {
    Wire,            // ", " and ": ", insertion order (WebSocket frames)
    Compact,         // "," and ":", insertion order
    IndentedSorted,  // two-space indent, keys sorted by code point at every level, ": "
};

// The only way JSON leaves the process. Never throws for any value: output is pure ASCII,
// invalid UTF-8 in texts is written as \ufffd, non-finite numbers as null. Works without
// recursion, so any nesting depth is safe.
std::string write(const Json& value, Style style);
void write_to(std::string& out, const Json& value, Style style);

// Appends `s` as a JSON string literal (quotes included) with the writer's escaping.
void append_quoted(std::string& out, std::string_view s);

// The value stored under `key` in `object`, a null appended when there is none. Records that
// are merged into the same object again and again usually list their fields in the same
// order, so the slot at `position` is tried before the search.
inline Json& field_slot(Json::object_t& object, std::size_t position, const std::string& key) {
    if (position < object.size()) {
        auto& slot = *(object.begin() + static_cast<std::ptrdiff_t>(position));
        if (slot.first == key) return slot.second;
    }
    return object[key];
}

}  // namespace json
}  // namespace tickwell
