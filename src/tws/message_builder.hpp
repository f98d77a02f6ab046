#pragma once

#include <string>
#include <string_view>

namespace tickwell::tws {

// Builds the payload of one outgoing message, field by field (each field ends with NUL).
// A text field holding a control character, NUL included, or a byte outside printable ASCII
// is refused with InvalidArgumentError: such a byte would split or corrupt the request.
class MessageBuilder {
public:
    MessageBuilder& add(int value);
    MessageBuilder& add(bool value);
    // Shortest round-trip decimal text; NaN and the broker's "unset" maximum give the empty
    // field, +infinity "Infinity".
    MessageBuilder& add(double value);
    MessageBuilder& add(std::string_view text);
    MessageBuilder& add(const char* text) { return add(std::string_view(text)); }
    MessageBuilder& add(const std::string& text) { return add(std::string_view(text)); }

    const std::string& payload() const noexcept { return _payload; }
    // The payload behind its 4-byte big-endian length.
    std::string framed() const;

private:
    std::string _payload;
};

// Whether every byte of `text` is printable ASCII, as a text field of a request must be.
bool is_sendable_text(std::string_view text) noexcept;

// A 4-byte big-endian length followed by `payload`.
std::string frame(std::string_view payload);

// The first bytes a client sends: "API\0" and the framed version range text.
std::string handshake_bytes(int min_version, int max_version);

}  // namespace tickwell::tws
