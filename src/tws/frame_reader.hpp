#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tickwell::tws {

// The stream broke the protocol (a frame length of 0 or above the limit); the connection
// cannot go on.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Cuts the byte stream into length-prefixed frames. Bytes are written into prepare()'s space
// and committed; next() hands out complete payloads, which stay valid until the next prepare.
class FrameReader {
public:
    // Room for `size` more bytes at the end of the buffer.
    char* prepare(std::size_t size);
    void commit(std::size_t size);
    void append(std::string_view bytes);

    // The next complete payload, or nothing when the buffer holds none. Throws ProtocolError
    // for a bad length.
    std::optional<std::string_view> next();

    // Whether the buffer holds the start of a frame whose end has not come yet; meaningful once
    // next() has handed out every complete frame.
    bool in_frame() const { return _end > _start; }

private:
    friend struct FrameReaderTestAccess;

    std::string _buffer;
    std::size_t _start = 0;
    std::size_t _end = 0;
};

}  // namespace tickwell::tws
