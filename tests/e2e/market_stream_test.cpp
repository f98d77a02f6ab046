#include "e2e/app_fixture.hpp"

#include "support/eventually.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <vector>

namespace tickwell::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto FRAME_TIMEOUT = 10s;

// The fields that a lost connection turns to null.
constexpr std::array<const char*, 14> TICK_FIELDS = {
    "bid",    "ask",     "last",    "close",    "open",    "high",    "low",
    "volume", "bidsize", "asksize", "lastsize", "bidlots", "asklots", "lastlots"};

// Reads until `symbol`'s newest update is above `floor`; that update, or nothing.
std::optional<double> newest_above(WsTestClient& client, MarketView& view,
                                   const std::string& symbol, double floor) {
    const auto frame = read_until(
        client,
        [&](const Frame& f) {
            view.take(f.json);
            return view.newest(symbol).value_or(floor) > floor;
        },
        FRAME_TIMEOUT);
    if (!frame) return std::nullopt;
    return view.newest(symbol);
}

TEST_F(EndToEndTest, BatchesFollowTheStreamAndKeepItsLastValueAfterAPause) {
    const std::vector<std::string> symbols = {"T0000", "T0001"};
    auto client = connect_client();
    client->send_text(R"({"subscribe": ["T0000", "T0001"]})");

    // The values move: each symbol's newest update rises across batches.
    MarketView view;
    std::map<std::string, std::vector<double>> rises;
    const auto moved = read_until(
        *client,
        [&](const Frame& frame) {
            view.take(frame.json);
            bool enough = true;
            for (const std::string& symbol : symbols) {
                const auto newest = view.newest(symbol);
                auto& seen = rises[symbol];
                if (newest && (seen.empty() || *newest > seen.back())) seen.push_back(*newest);
                enough = enough && seen.size() >= 3;
            }
            return enough;
        },
        FRAME_TIMEOUT);
    ASSERT_TRUE(moved) << "values did not move: " << view.fields("T0000").dump();

    sim_command("pause");
    ASSERT_TRUE(read_until_quiet(
        *client, [&](const Frame& frame) { view.take(frame.json); }, 800ms, 10s))
        << "batches went on after the pause";

    // What the client holds last is what the workstation sent last: the same update, with
    // its send time unchanged in the lots of that side.
    const auto finals = sim_final_values();
    for (const std::string& symbol : symbols) {
        SCOPED_TRACE(symbol);
        ASSERT_TRUE(finals.contains(symbol));
        const auto [seq, stamp] = finals.at(symbol);
        EXPECT_EQ(view.newest(symbol), seq);
        const auto side = view.newest_field(symbol);
        ASSERT_TRUE(side.has_value());
        const Json lots = view.fields(symbol).value(*side + "lots", Json());
        ASSERT_TRUE(lots.is_number()) << view.fields(symbol).dump();
        EXPECT_EQ(lots.get<double>(), stamp);
    }
}

TEST_F(EndToEndTest, ClientsShareOneBrokerSubscriptionUntilTheLastLeaves) {
    auto first = connect_client();
    first->send_text(R"({"subscribe": ["T0002"]})");
    MarketView first_view;
    ASSERT_TRUE(newest_above(*first, first_view, "T0002", 0));

    // The second client spells the symbol its own way: it is served under its own text, and
    // the workstation still sees one subscription.
    auto second = connect_client();
    second->send_text(R"({"subscribe": ["t0002"]})");
    MarketView second_view;
    ASSERT_TRUE(newest_above(*second, second_view, "t0002", 0));
    EXPECT_EQ(sim_status("subscriptions"), 1);
    const auto lines = sim().lines();
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& line) { return line.starts_with("subscribed T0002 "); }),
              1);

    // One client leaves: the other goes on receiving the stream.
    first->close();
    double last = *second_view.newest("t0002");
    for (int batch = 0; batch < 3; ++batch) {
        const auto next = newest_above(*second, second_view, "t0002", last);
        ASSERT_TRUE(next) << "the remaining client stopped receiving";
        last = *next;
    }
    EXPECT_EQ(sim_status("subscriptions"), 1);

    // The last one leaves: the broker subscription is cancelled.
    second->close();
    EXPECT_TRUE(wait_sim_line("cancelled T0002 ", FRAME_TIMEOUT));
    EXPECT_EQ(sim_status("subscriptions"), 0);
}

struct Loss {
    const char* name;
    const char* command;
    bool held_down;  // the workstation refuses until told to accept again
};

void PrintTo(const Loss& loss, std::ostream* out) { *out << loss.command; }

class ConnectionLossTest : public EndToEndTest, public ::testing::WithParamInterface<Loss> {};

TEST_P(ConnectionLossTest, ClientsSeeNullsAndTheStreamComesBackAfterReconnecting) {
    const std::string symbol = "T0003";
    auto client = connect_client();
    client->send_text(R"({"subscribe": ["T0003"]})");
    MarketView view;
    const auto before = newest_above(*client, view, symbol, 0);
    ASSERT_TRUE(before);

    sim_command(GetParam().command);
    bool told_disconnected = false;
    const auto blanked = read_until(
        *client,
        [&](const Frame& frame) {
            told_disconnected = told_disconnected || frame.text == R"({"_status": "disconnected"})";
            view.take(frame.json);
            const Json& fields = view.fields(symbol);
            const bool all_null = std::all_of(
                TICK_FIELDS.begin(), TICK_FIELDS.end(),
                [&](const char* name) { return fields.contains(name) && fields[name].is_null(); });
            return told_disconnected && all_null;
        },
        FRAME_TIMEOUT);
    ASSERT_TRUE(blanked) << "disconnected status: " << told_disconnected << ", "
                         << view.fields(symbol).dump();

    if (GetParam().held_down) {
        // An attempt while the workstation refuses fails, and the keeper tries again later.
        EXPECT_TRUE(eventually([&] { return app_status().value("connected", true) == false; }, 5s));
        EXPECT_TRUE(wait_app_output("IBKR connection failed: ", 15s));
        EXPECT_EQ(app_status().value("connected", true), false);
        sim_command("accept");
    }

    // The keeper reconnects and the stream resumes where the workstation's numbering is.
    bool told_connected = false;
    const auto resumed = read_until(
        *client,
        [&](const Frame& frame) {
            told_connected = told_connected || frame.text == R"({"_status": "connected"})";
            view.take(frame.json);
            return told_connected && view.newest(symbol).value_or(0) > *before;
        },
        30s);
    ASSERT_TRUE(resumed) << "connected status: " << told_connected << ", "
                         << view.fields(symbol).dump();
    EXPECT_EQ(app_status().value("connected", false), true);
}

INSTANTIATE_TEST_SUITE_P(Workstation, ConnectionLossTest,
                         ::testing::Values(Loss{"Drops", "drop", false},
                                           Loss{"Refuses", "refuse", true}),
                         [](const ::testing::TestParamInfo<Loss>& loss) {
                             return std::string(loss.param.name);
                         });

}  // namespace
}  // namespace tickwell::testing
