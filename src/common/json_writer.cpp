/*
 * Turns a Json value into ASCII text with an explicit stack of open containers. The begin_value
 * lambda in write_to finishes a scalar or an empty container at once, or writes an opening bracket
 * and pushes a Frame. The loop then takes one item at a time from the top frame and pops it after
 * its closing bracket. Keys and string values both go through append_quoted. Output is appended,
 * so text already in the caller's string stays.
 */
#include "common/json.hpp"

#include "common/number_format.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace tickwell::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

// DEL (0x7f) and every byte from 0x80 up count as not plain, so multi-byte sequences always reach
// the decoder.
bool is_plain(unsigned char byte) noexcept {
    return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
}

template <class Int>
void append_integer(std::string& out, Int value) {
    // The longest 64-bit values take 20 characters, so to_chars cannot run out of room and its
    // error code is not checked.
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
}

void append_scalar(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            append_quoted(out, value.get_ref<const Json::string_t&>());
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            append_integer(out, value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            append_integer(out, value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            if (std::isfinite(number)) {
                numfmt::append_repr_double(out, number);
            } else {
                out += "null";
            }
            break;
        }
        // Takes null and also the library's binary and discarded values; begin_value handles
        // objects and arrays before it calls this.
        default:
            out += "null";
            break;
    }
}

struct Separators {
    std::string_view item;
    std::string_view key;
    bool indented;
};

Separators separators_for(Style style) {
    switch (style) {
        case Style::Wire:
            return {", ", ": ", false};
        case Style::Compact:
            return {",", ":", false};
        case Style::IndentedSorted:
            return {",", ": ", true};
    }
    return {", ", ": ", false};
}

// One open container of the explicit stack that replaces recursion.
struct Frame {
    const Json* container;
    Json::const_iterator it;
    // Borrowed pointers into the container, which must not change while it is being written.
    std::vector<std::pair<const std::string*, const Json*>> sorted;  // objects, sorted style
    std::size_t next = 0;
    bool first = true;
};

void newline_indent(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(depth * 2, ' ');
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t run = pos;
        while (run < s.size() && is_plain(static_cast<unsigned char>(s[run]))) ++run;
        out.append(s.data() + pos, run - pos);
        pos = run;
        if (pos >= s.size()) break;

        // Nothing else in the loop moves `pos` past a byte that is not plain, so the loop ends
        // only because this call advances it.
        const char32_t cp = utf8::decode_next(s, pos);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (cp >= 0x10000) {
                    const char32_t v = cp - 0x10000;
                    append_u_escape(out, 0xD800 + (v >> 10));
                    append_u_escape(out, 0xDC00 + (v & 0x3FF));
                } else {
                    append_u_escape(out, static_cast<unsigned>(cp));
                }
        }
    }
    out += '"';
}

void write_to(std::string& out, const Json& value, Style style) {
    const Separators sep = separators_for(style);
    std::vector<Frame> stack;

    // Writes a scalar or an empty container, or opens a container and pushes its frame.
    auto begin_value = [&](const Json& v) {
        if (v.is_object() || v.is_array()) {
            // No frame is pushed for an empty container, so an empty `sorted` list in a frame
            // means "walk with the iterator", not "sorted object without keys".
            if (v.empty()) {
                out += v.is_object() ? "{}" : "[]";
                return;
            }
            out += v.is_object() ? '{' : '[';
            Frame frame{&v, v.cbegin(), {}, 0, true};
            if (v.is_object() && style == Style::IndentedSorted) {
                frame.sorted.reserve(v.size());
                for (auto it = v.cbegin(); it != v.cend(); ++it) {
                    frame.sorted.emplace_back(&it.key(), &it.value());
                }
                // std::string compares its bytes as unsigned, and for UTF-8 that is the order of
                // the code points.
                std::sort(frame.sorted.begin(), frame.sorted.end(),
                          [](const auto& a, const auto& b) { return *a.first < *b.first; });
            }
            stack.push_back(std::move(frame));
            return;
        }
        append_scalar(out, v);
    };

    begin_value(value);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const bool is_object = frame.container->is_object();
        const bool sorted = !frame.sorted.empty();
        const bool done =
            sorted ? frame.next >= frame.sorted.size() : frame.it == frame.container->cend();
        if (done) {
            // The closing bracket lines up with the line that opened the container, one level less
            // than its items, which are indented by the full stack size.
            if (sep.indented) newline_indent(out, stack.size() - 1);
            out += is_object ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (!frame.first) out += sep.item;
        frame.first = false;
        if (sep.indented) newline_indent(out, stack.size());

        const Json* item = nullptr;
        if (sorted) {
            append_quoted(out, *frame.sorted[frame.next].first);
            out += sep.key;
            item = frame.sorted[frame.next].second;
            // Both branches step the frame on before begin_value runs, since a push may move the
            // stack's storage. `item` points into the Json tree, so it stays good.
            ++frame.next;
        } else {
            if (is_object) {
                append_quoted(out, frame.it.key());
                out += sep.key;
            }
            item = &frame.it.value();
            ++frame.it;
        }
        begin_value(*item);  // may push and invalidate `frame`
    }
}

std::string write(const Json& value, Style style) {
    std::string out;
    write_to(out, value, style);
    return out;
}

}  // namespace tickwell::json
