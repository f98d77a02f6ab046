// The wire layer of our broker client: any byte stream, cut into reads anywhere, gives
// frames or a ProtocolError, and every field reads as each kind or fails with DecodeError.
#include "tws/field_reader.hpp"
#include "tws/frame_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace tickwell::tws;

void read_every_kind(const std::vector<std::string_view>& fields) {
    for (int kind = 0; kind < 4; ++kind) {
        FieldReader reader(fields);
        try {
            while (!reader.at_end()) {
                switch (kind) {
                    case 0:
                        reader.read_int();
                        break;
                    case 1:
                        reader.read_double();
                        break;
                    case 2:
                        reader.read_decimal();
                        break;
                    default:
                        reader.read_string();
                        break;
                }
            }
        } catch (const DecodeError&) {
            // a field that is not of that kind
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets how much one read brings; the rest is the stream.
    const std::size_t read_size = 1 + std::size_t{data[0]};
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    FrameReader reader;
    try {
        for (std::size_t at = 0; at < bytes.size(); at += read_size) {
            reader.append(bytes.substr(at, read_size));
            while (const auto payload = reader.next()) read_every_kind(split_fields(*payload));
        }
    } catch (const ProtocolError&) {
        // a bad frame length ends the connection
    }
    return 0;
}
