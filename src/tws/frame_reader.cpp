#include "tws/frame_reader.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tickwell::tws {

char* FrameReader::prepare(std::size_t size) {
    if (start_ > 0) {
        // Drop the frames already handed out; their views end here.
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (buffer_.size() < end_ + size) buffer_.resize(end_ + size);
    return buffer_.data() + end_;
}

void FrameReader::commit(std::size_t size) { end_ += size; }

void FrameReader::append(std::string_view bytes) {
    std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
}

std::optional<std::string_view> FrameReader::next() {
    if (end_ - start_ < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                               (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    if (length == 0 || length > MAX_FRAME_LENGTH) {
        throw ProtocolError(fmt::format("Bad message length {}", length));
    }
    if (end_ - start_ < 4 + length) return std::nullopt;
    std::string_view payload(buffer_.data() + start_ + 4, length);
    start_ += 4 + length;
    return payload;
}

}  // namespace tickwell::tws
