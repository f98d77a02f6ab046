#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tickwell::tws {

// A field that does not read as its kind, or a message that ends too early.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The NUL-terminated fields of one payload; the empty string after the last NUL is not a
// field.
std::vector<std::string_view> split_fields(std::string_view payload);

// Replaces each \uXXXX escape (surrogate pairs included) with its UTF-8 bytes; a lone
// surrogate becomes U+FFFD; any other backslash is kept.
std::string decode_unicode_escapes(std::string_view text);

// Reads the fields of one message in order, each by its kind. Throws DecodeError.
class FieldReader {
public:
    explicit FieldReader(const std::vector<std::string_view>& fields) : _fields(fields) {}

    bool at_end() const noexcept { return _index >= _fields.size(); }
    void skip(std::size_t count = 1);

    // Decimal integer; the empty field reads as 0.
    int read_int();
    // Decimal or exponent text, "Infinity"; the empty field and the broker's "unset" maximum
    // read as NaN.
    double read_double();
    // A quantity; the empty field and the broker's "unset" texts read as NaN.
    double read_decimal();
    // Text with \uXXXX escapes decoded.
    std::string read_string();

private:
    std::string_view _take();

    const std::vector<std::string_view>& _fields;
    std::size_t _index = 0;
};

}  // namespace tickwell::tws
