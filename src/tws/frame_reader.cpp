/*
 * Keeps the bytes not yet handed out between _start and _end of one buffer. Writing moves _end,
 * next() moves _start, and prepare() closes the gap that read frames leave at the front.
 */
#include "tws/frame_reader.hpp"

#include "tws/limits.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tickwell::tws {

char* FrameReader::prepare(std::size_t size) {
    if (_start > 0) {
        // Drop the frames already handed out; their views end here.
        std::memmove(_buffer.data(), _buffer.data() + _start, _end - _start);
        _end -= _start;
        _start = 0;
    }
    // The buffer grows but does not shrink here, and growing may move it, so a pointer from an
    // earlier prepare() is dead.
    if (_buffer.size() < _end + size) _buffer.resize(_end + size);
    return _buffer.data() + _end;
}

void FrameReader::commit(std::size_t size) { _end += size; }

void FrameReader::append(std::string_view bytes) {
    std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
}

std::optional<std::string_view> FrameReader::next() {
    if (_end - _start < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(_buffer.data() + _start);
    // Big-endian: the bytes 00 00 01 02 give 258.
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                               (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    if (length == 0 || length > limits::MAX_MESSAGE_LENGTH) {
        throw ProtocolError(fmt::format("Bad message length {}", length));
    }
    // _start stays at the prefix, so a later call reads the length again.
    if (_end - _start < 4 + length) return std::nullopt;
    std::string_view payload(_buffer.data() + _start + 4, length);
    _start += 4 + length;
    return payload;
}

}  // namespace tickwell::tws
