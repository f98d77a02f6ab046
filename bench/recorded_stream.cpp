/*
 * Builds a broker byte stream in memory from the simulator's market stream and account book,
 * without a socket. The clock and the stamps are made up and advanced by hand, so the pace of the
 * recording does not depend on the machine.
 */
#include "recorded_stream.hpp"

#include "account_book.hpp"
#include "market_stream.hpp"
#include "tws/frame_reader.hpp"
#include "universe.hpp"

#include <chrono>
#include <numeric>

namespace tickwell::bench {

RecordedStream record_stream(const std::vector<int>& reqIds) {
    const sim::Universe universe(97);
    sim::MarketStream stream(universe, 1000.0);
    const sim::AccountBook accounts("DU1000001,DU1000002", universe);
    RecordedStream recorded;
    // Request id i gets instrument i; ids beyond the last instrument are ignored.
    for (std::size_t i = 0; i < reqIds.size() && i < universe.instruments().size(); ++i) {
        recorded.bytes += stream.subscribe(reqIds[i], i);
    }
    for (const auto& message :
         accounts.summary(9001, "All", "NetLiquidation,BuyingPower,AccountType")) {
        recorded.bytes += testing::FakeTwsServer::encode(message);
    }
    for (const auto& message : accounts.updates(9002, "DU1000001")) {
        recorded.bytes += testing::FakeTwsServer::encode(message);
    }
    for (const auto& message : accounts.positions())
        recorded.bytes += testing::FakeTwsServer::encode(message);

    std::chrono::steady_clock::time_point now{};
    std::int64_t stamp = 1'700'000'000'000'000;
    // The first call only sets the starting time and yields no updates.
    stream.due_updates(now, stamp);
    // With 100 subscriptions each 10 ms step is worth 0.01 × 100,000 = 1,000 updates.
    for (int step = 0; step < 20; ++step) {
        now += std::chrono::milliseconds(10);
        stamp += 10'000;
        recorded.bytes += stream.due_updates(now, stamp);
    }

    tws::FrameReader reader;
    reader.append(recorded.bytes);
    while (reader.next()) ++recorded.messages;
    return recorded;
}

std::vector<int> first_request_ids() {
    std::vector<int> ids(100);
    std::iota(ids.begin(), ids.end(), 1);
    return ids;
}

}  // namespace tickwell::bench
