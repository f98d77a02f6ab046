// A client's WebSocket frame: parsed with the depth bound, then each request list and item
// read as the request handler reads them. Only the project's own errors may come out, and
// whatever is read can be written back as JSON.
#include "common/errors.hpp"
#include "common/json.hpp"
#include "server/client_frames.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace tickwell;
namespace protocol = tickwell::server::protocol;

// The lists a request may hold.
constexpr std::string_view LISTS[] = {"subscribe",          "unsubscribe",          "account_subscribe",
                                      "account_unsubscribe", "position_subscribe", "position_unsubscribe"};

void read_item(std::string_view list, const Json& item) {
    if (list == "subscribe" || list == "account_subscribe") {
        const auto subscribe = protocol::subscribe_item(item, list == "subscribe" ? "symbol" : "account");
        (void)protocol::upper_text(subscribe.target);
        (void)json::write(subscribe.target, json::Style::Wire);
    } else if (list == "position_subscribe" || list == "position_unsubscribe") {
        const auto position = protocol::position_item(item);
        (void)protocol::text_of(position.account);
        (void)protocol::text_of(position.symbol);
    } else {
        (void)protocol::upper_text(item);
        (void)protocol::is_empty(item);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto request = protocol::parse_client_frame(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!request) return 0;
    (void)json::write(*request, json::Style::IndentedSorted);
    for (std::string_view list : LISTS) {
        try {
            for (const Json& item : protocol::request_list(*request, list)) {
                try {
                    read_item(list, item);
                } catch (const InvalidArgumentError&) {
                    // an item the handler refuses with a message
                }
            }
        } catch (const RuntimeError&) {
            // not an object, or the list is not a list
        }
    }
    return 0;
}
