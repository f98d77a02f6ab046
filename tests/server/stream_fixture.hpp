#pragma once

#include "common/event_loop.hpp"
#include "common/json.hpp"
#include "hold_book_test_access.hpp"
#include "server/tickwell_server.hpp"
#include "serving_thread.hpp"
#include "support/eventually.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_folder.hpp"
#include "support/ws_test_client.hpp"
#include "tickwell_server_test_access.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tickwell::server::testing {

using tickwell::testing::eventually;
using tickwell::testing::FakeProvider;
using tickwell::testing::WsTestClient;
using Op = FakeProvider::Op;
using Outcome = FakeProvider::Outcome;

// Generous limits: the suite also runs on a loaded machine and under the sanitizers.
inline constexpr std::chrono::milliseconds LONG_WAIT{15000};

inline const std::string INVALID_JSON_REPLY =
    R"({"_error": {"symbol": null, "message": "Invalid JSON"}})";

// A TickwellServer on a FakeProvider, served on port 0, with WebSocket clients on /stream.
class StreamFixture : public ::testing::Test {
protected:
    StreamFixture() { resources_.write("excel-addin/index.html", "<p>add-in</p>"); }

    ~StreamFixture() override {
        clients_.clear();
        if (serving_) serving_->stop();
    }

    void start(int batch_interval_ms = 150, http::ServerOptions options = test_server_options()) {
        server_ = std::make_unique<TickwellServer>(
            provider_, TickwellServer::Options{resources_.path(), system_clock(), batch_interval_ms,
                                               hold_limits_});
        serve(std::move(options));
    }

    // Serves the same server again on a new serving thread, as a restart does.
    void serve(http::ServerOptions options = test_server_options()) {
        serving_ = std::make_unique<ServingThread>(server_->app(), std::move(options));
    }

    // Stops serving and waits until every connection's clean-up has finished.
    void stop_serving() { serving_->stop(); }

    // A new client whose greeting has been read; it is registered once this returns.
    WsTestClient& connect(WsTestClient::Options options = {}) {
        const std::size_t before = server_->client_count();
        options.timeout = LONG_WAIT;
        clients_.push_back(std::make_unique<WsTestClient>(serving_->port(), std::move(options)));
        EXPECT_EQ(receive(*clients_.back()).substr(0, 12), R"({"_status": )");
        EXPECT_TRUE(eventually([&] { return server_->client_count() > before; }, LONG_WAIT));
        return *clients_.back();
    }

    // Closes a client from its side and waits until the server has cleaned up after it. The
    // client leaves the client set as soon as its connection has ended, and its handler then
    // runs the clean-up, a step of the server loop for each key it lets go of at the provider;
    // the handler holds the connection until it returns.
    void disconnect(WsTestClient& client) {
        const auto before = connections();
        client.close();
        EXPECT_TRUE(eventually(
            [&] {
                const auto now = connections();
                for (const auto& [id, connection] : before) {
                    if (!now.contains(id) && !connection.expired()) return false;
                }
                return now.size() < before.size();
            },
            LONG_WAIT));
    }

    // The connection of each client in the server's client set.
    std::map<ConnectionId, std::weak_ptr<http::WebSocket>> connections() {
        auto taken = std::make_shared<
            std::promise<std::map<ConnectionId, std::weak_ptr<http::WebSocket>>>>();
        auto result = taken->get_future();
        serving_->server().loop()->post(
            [this, taken] { taken->set_value(TickwellServerTestAccess::connections(*server_)); });
        return result.get();
    }

    // The next frame's text; fails the test when none comes in time.
    static std::string receive(WsTestClient& client) {
        const auto frame = client.receive(LONG_WAIT);
        if (!frame) {
            ADD_FAILURE() << "no frame arrived";
            return {};
        }
        return *frame;
    }

    // Round trip through the connection's frame handling: whatever the earlier frames of
    // this client caused to be sent to it has arrived before this returns.
    static void sync(WsTestClient& client) {
        client.send_text("not json");
        EXPECT_EQ(receive(client), INVALID_JSON_REPLY);
    }

    // Like sync(), and returns the frames that arrived before the round trip ended.
    static std::vector<std::string> settle(WsTestClient& client) {
        client.send_text("not json");
        std::vector<std::string> frames;
        for (std::string frame = receive(client); frame != INVALID_JSON_REPLY && !frame.empty();
             frame = receive(client)) {
            frames.push_back(frame);
        }
        return frames;
    }

    bool calls_become(const std::vector<std::string>& expected) {
        const bool reached =
            eventually([&] { return provider_.call_descriptions() == expected; }, LONG_WAIT);
        if (!reached) ADD_FAILURE() << "calls: " << describe(provider_.call_descriptions());
        return reached;
    }

    // Every per-connection map and count of the server is empty. Only while nothing serves.
    void expect_no_holds() const {
        using Access = HoldBookTestAccess;
        const HoldBook& holds = TickwellServerTestAccess::holds(*server_);
        EXPECT_TRUE(Access::market_holds(holds).empty());
        EXPECT_TRUE(Access::market_counts(holds).empty());
        EXPECT_TRUE(Access::account_holds(holds).empty());
        EXPECT_TRUE(Access::account_counts(holds).empty());
        EXPECT_TRUE(Access::position_holds(holds).empty());
        EXPECT_TRUE(Access::position_counts(holds).empty());
        EXPECT_TRUE(Access::interest_counts(holds).empty());
        EXPECT_TRUE(Access::requested_fields(holds).empty());
        EXPECT_TRUE(Access::connection_fields(holds).empty());
    }

    static std::string describe(const std::vector<std::string>& calls) {
        std::string out;
        for (const auto& call : calls) out += "[" + call + "] ";
        return out;
    }

    tickwell::testing::TempFolder resources_;
    // The caps of the next start().
    HoldLimits hold_limits_;
    FakeProvider provider_;
    std::unique_ptr<TickwellServer> server_;
    std::unique_ptr<ServingThread> serving_;
    std::vector<std::unique_ptr<WsTestClient>> clients_;
};

}  // namespace tickwell::server::testing
