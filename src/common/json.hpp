#pragma once

#include <nlohmann/json.hpp>

#include <string>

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

}  // namespace json
}  // namespace tickwell
