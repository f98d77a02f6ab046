#include "e2e/app_fixture.hpp"

#include <vector>

namespace tickwell::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto FRAME_TIMEOUT = 10s;

// Subscribes T0004 on the client and waits for a batch that carries it.
bool streams(WsTestClient& client) {
    client.send_text(R"({"subscribe": ["T0004"]})");
    MarketView view;
    return read_until(
               client,
               [&](const Frame& frame) {
                   view.take(frame.json);
                   return view.newest("T0004").has_value();
               },
               FRAME_TIMEOUT)
        .has_value();
}

TEST_F(EndToEndTest, BadFramesAreAnsweredOrEndOnlyTheirOwnConnection) {
    struct Case {
        const char* name;
        std::string frame;
        std::string answer;  // when empty, the server ends that connection
    };
    const std::string invalid = R"({"_error": {"symbol": null, "message": "Invalid JSON"}})";
    const std::vector<Case> cases = {
        {"text that is no JSON", "subscribe T0000", invalid},
        {"JSON cut short", R"({"subscribe": ["T0000")", invalid},
        {"nesting beyond the limit", std::string(64, '[') + std::string(64, ']'),
         R"({"_error": {"symbol": null, "message": "Message nested deeper than 32 levels"}})"},
        {"JSON that is no object", R"(["T0000"])", ""},
        {"a frame over 1 MiB", R"({"subscribe": [")" + std::string(1 << 20, 'A') + R"("]})", ""},
    };
    auto bystander = connect_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect_client();
        try {
            client->send_text(c.frame);
        } catch (const WebSocketClosed&) {
            // The server may close while a large frame is still being written.
        }
        if (!c.answer.empty()) {
            EXPECT_EQ(client->receive(FRAME_TIMEOUT).value_or("(nothing)"), c.answer);
            EXPECT_TRUE(streams(*client)) << "the connection did not go on after the answer";
        } else {
            EXPECT_TRUE(client->wait_closed(FRAME_TIMEOUT));
        }
    }

    // The server itself is unharmed: it answers, the other client still streams, and a new
    // client is served.
    EXPECT_EQ(http_request(APP_PORT, "GET", "/health").status, 200u);
    EXPECT_TRUE(streams(*bystander));
    auto fresh = connect_client();
    EXPECT_TRUE(streams(*fresh));
}

}  // namespace
}  // namespace tickwell::testing
