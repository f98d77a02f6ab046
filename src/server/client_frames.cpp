#include "server/client_frames.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "server/limits.hpp"

#include <fmt/core.h>

#include <unordered_map>
#include <vector>

namespace tickwell::server::protocol {

namespace {

// Builds a frame's value from the parser's events, members in the order in which they stand
// in the frame. A key that comes again in the same object gives its value to the member of
// its first place, so the last value counts; an index of each open object's keys keeps that
// check cheap however many members an object has. An array or object nested deeper than
// limits::MAX_FRAME_DEPTH stops the parse, and is noted. The parser itself does not recurse.
class FrameBuilder {
public:
    Json result;
    bool too_deep = false;

    bool null() { return _place(nullptr); }
    bool boolean(bool value) { return _place(value); }
    bool number_integer(Json::number_integer_t value) { return _place(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return _place(value); }
    bool number_float(Json::number_float_t value, const std::string&) { return _place(value); }
    bool string(std::string& value) { return _place(std::move(value)); }
    bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values

    bool start_object(std::size_t) { return _start_container(Json::object()); }
    bool start_array(std::size_t) { return _start_container(Json::array()); }
    bool end_object() { return _end_container(); }
    bool end_array() { return _end_container(); }

    bool key(std::string& name) {
        Container& object = _open.back();
        auto& members = object.value->get_ref<Json::object_t&>();
        const auto [entry, added] = object.keys.try_emplace(name, members.size());
        if (added) members.emplace_back(std::move(name), nullptr);
        _slot = &(members.begin() + static_cast<std::ptrdiff_t>(entry->second))->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

private:
    struct Container {
        Json* value;
        std::unordered_map<std::string, std::size_t> keys;  // objects only: key to place
    };

    // Where the next value goes: the root, the end of the open array, or the slot of the
    // open object's last key. An open container's own slot stays put until it is closed.
    Json& _put(Json value) {
        if (_open.empty()) return result = std::move(value);
        Json& container = *_open.back().value;
        if (container.is_array()) {
            auto& elements = container.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return elements.back();
        }
        return *_slot = std::move(value);
    }

    bool _place(Json value) {
        _put(std::move(value));
        return true;
    }

    bool _start_container(Json empty) {
        if (_open.size() >= static_cast<std::size_t>(limits::MAX_FRAME_DEPTH)) {
            too_deep = true;
            return false;
        }
        _open.push_back({&_put(std::move(empty)), {}});
        return true;
    }

    bool _end_container() {
        _open.pop_back();
        return true;
    }

    std::vector<Container> _open;
    Json* _slot = nullptr;
};

const Json& member_or_null(const Json& object, std::string_view name) {
    static const Json null_value;
    const auto it = object.find(std::string(name));
    return it == object.end() ? null_value : *it;
}

}  // namespace

ClientFrame parse_client_frame(std::string_view raw) {
    FrameBuilder builder;
    if (!Json::sax_parse(raw, &builder))
        return {std::nullopt, builder.too_deep ? FrameFault::too_deep : FrameFault::not_json};
    return {std::move(builder.result)};
}

const Json& request_list(const Json& request, std::string_view key) {
    static const Json empty_list = Json::array();
    if (!request.is_object()) throw RefusedFrame("Client request is not a JSON object");
    const auto it = request.find(std::string(key));
    if (it == request.end()) return empty_list;
    if (!it->is_array()) throw RefusedFrame(fmt::format("Request member '{}' is not a list", key));
    return *it;
}

bool is_empty(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() == 0;
        case Json::value_t::number_float:
            return value.get<double>() == 0.0;
        case Json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return value.empty();
        default:
            return false;
    }
}

std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return json::write(value, json::Style::Compact);
}

std::size_t text_size(const Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().size();
    return text_of(value).size();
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
