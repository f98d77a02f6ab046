#include "server/client_frames.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

#include <fmt/core.h>

namespace tickwell::server::protocol {

namespace {

// Nesting depth of the deepest array or object, counted without parsing; stops counting
// once `limit` is passed. Brackets inside strings do not count.
bool nests_deeper_than(std::string_view raw, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : raw) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Copies a parsed value into the project's ordered record type. The parse went through
// std::map-backed objects, whose keys are unique, so members are appended without the
// ordered map's linear duplicate check (a frame with many keys stays cheap). The caller
// has bounded the nesting depth, so the recursion is shallow.
Json to_record(const nlohmann::json& in) {
    switch (in.type()) {
        case nlohmann::json::value_t::object: {
            Json out = Json::object();
            auto& members = out.get_ref<Json::object_t&>();
            members.reserve(in.size());
            for (const auto& [key, value] : in.items()) members.emplace_back(key, to_record(value));
            return out;
        }
        case nlohmann::json::value_t::array: {
            Json out = Json::array();
            auto& elements = out.get_ref<Json::array_t&>();
            elements.reserve(in.size());
            for (const auto& value : in) elements.push_back(to_record(value));
            return out;
        }
        case nlohmann::json::value_t::string: return in.get_ref<const std::string&>();
        case nlohmann::json::value_t::boolean: return in.get<bool>();
        case nlohmann::json::value_t::number_integer: return in.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: return in.get<std::uint64_t>();
        case nlohmann::json::value_t::number_float: return in.get<double>();
        default: return nullptr;
    }
}

const Json& member_or_null(const Json& object, std::string_view name) {
    static const Json null_value;
    const auto it = object.find(std::string(name));
    return it == object.end() ? null_value : *it;
}

}  // namespace

std::optional<Json> parse_client_frame(std::string_view raw) {
    if (nests_deeper_than(raw, detail::MAX_FRAME_DEPTH)) return std::nullopt;
    const nlohmann::json parsed = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return to_record(parsed);
}

const Json& request_list(const Json& request, std::string_view key) {
    static const Json empty_list = Json::array();
    if (!request.is_object()) throw RuntimeError("Client request is not a JSON object");
    const auto it = request.find(std::string(key));
    if (it == request.end()) return empty_list;
    if (!it->is_array()) throw RuntimeError(fmt::format("Request member '{}' is not a list", key));
    return *it;
}

bool is_empty(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
        case Json::value_t::number_float: return value.get<double>() == 0.0;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        default: return false;
    }
}

std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return json::write(value, json::Style::Compact);
}

std::string upper_text(const Json& value) {
    // The shared key helper trims and upper-cases; letters around the text keep the
    // surrounding spaces from being trimmed, and are taken off again afterwards. Root-locale
    // upper-casing maps each character on its own, so the neighbours change nothing else.
    const std::string upper = text::unicode_key("x" + text_of(value) + "x");
    return upper.substr(1, upper.size() - 2);
}

SubscribeItem subscribe_item(const Json& item, std::string_view member) {
    if (!item.is_object()) return {item, std::nullopt};
    const Json& field = member_or_null(item, "field");
    SubscribeItem result{member_or_null(item, member), std::nullopt};
    if (!is_empty(field)) result.fields = std::vector<std::string>{text_of(field)};
    return result;
}

PositionItem position_item(const Json& item) {
    if (!item.is_object()) return {item, nullptr};
    return {member_or_null(item, "account"), member_or_null(item, "symbol")};
}

}  // namespace tickwell::server::protocol
