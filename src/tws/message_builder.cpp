/*
 * Turns values into the NUL-terminated text fields of a request and puts the length in front of a
 * finished payload. The add() overloads append to one string and return the builder, so the order
 * of the calls is the order of the fields on the wire. framed() and handshake_bytes() both go
 * through frame() for the prefix.
 */
#include "tws/message_builder.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tickwell::tws {

bool is_sendable_text(std::string_view text) noexcept {
    // The cast matters where char is signed: 0xE9 would otherwise compare as negative. DEL (0x7f)
    // is refused, and an empty text passes.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f;
    });
}

MessageBuilder& MessageBuilder::add(int value) {
    // The longest int, -2147483648, takes 11 characters, so the conversion cannot run out of room.
    char buffer[16];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    _payload.append(buffer, result.ptr);
    _payload.push_back('\0');
    return *this;
}

MessageBuilder& MessageBuilder::add(bool value) {
    _payload.append(value ? "1" : "0");
    _payload.push_back('\0');
    return *this;
}

MessageBuilder& MessageBuilder::add(double value) {
    if (std::isnan(value) || value == std::numeric_limits<double>::max()) {
        // the empty field: "unset"
    } else if (std::isinf(value)) {
        _payload.append(value > 0 ? "Infinity" : "-Infinity");
    } else {
        char buffer[32];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        _payload.append(buffer, result.ptr);
    }
    _payload.push_back('\0');
    return *this;
}

MessageBuilder& MessageBuilder::add(std::string_view text) {
    // Checked before anything is appended, so a refused text leaves the payload as it was.
    if (!is_sendable_text(text)) {
        throw InvalidArgumentError(
            fmt::format("Refusing to send a text with a control or non-ASCII character: \"{}\"",
                        text::escape_controls(text)));
    }
    _payload.append(text);
    _payload.push_back('\0');
    return *this;
}

std::string MessageBuilder::framed() const { return frame(_payload); }

std::string frame(std::string_view payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(4 + payload.size());
    out.push_back(static_cast<char>((size >> 24) & 0xff));
    out.push_back(static_cast<char>((size >> 16) & 0xff));
    out.push_back(static_cast<char>((size >> 8) & 0xff));
    out.push_back(static_cast<char>(size & 0xff));
    out.append(payload);
    return out;
}

std::string handshake_bytes(int min_version, int max_version) {
    std::string versions = min_version == max_version
                               ? fmt::format("v{}", min_version)
                               : fmt::format("v{}..{}", min_version, max_version);
    // The explicit length keeps the NUL, at which a plain literal would end. For 100 and 178 the
    // frame holds the 9 characters "v100..178", with no NUL after them.
    return std::string("API\0", 4) + frame(versions);
}

}  // namespace tickwell::tws
