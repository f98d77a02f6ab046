// Our broker client's decoding of a recorded stream of broker messages: the wire layer alone
// (frames and fields), and the whole client behind a loopback socket (frames, fields, message
// dispatch, tickers, account and position events).
#include "loopback_client.hpp"
#include "recorded_stream.hpp"
#include "support/fake_tws_server.hpp"
#include "tws/field_reader.hpp"
#include "tws/frame_reader.hpp"
#include "universe.hpp"

#include <benchmark/benchmark.h>

#include <string_view>

namespace tickwell::bench {
namespace {

void report(benchmark::State& state, const RecordedStream& recorded) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(recorded.messages));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(recorded.bytes.size()));
    state.counters["messages"] = static_cast<double>(recorded.messages);
}

void BM_FramesAndFields(benchmark::State& state) {
    const RecordedStream recorded = record_stream(first_request_ids());
    constexpr std::size_t READ_SIZE = 64 * 1024;  // what one socket read may bring
    const std::string_view bytes = recorded.bytes;
    for (auto _ : state) {
        tws::FrameReader reader;
        std::size_t fields = 0;
        for (std::size_t at = 0; at < bytes.size(); at += READ_SIZE) {
            reader.append(bytes.substr(at, READ_SIZE));
            while (auto payload = reader.next()) fields += tws::split_fields(*payload).size();
        }
        benchmark::DoNotOptimize(fields);
    }
    report(state, recorded);
}
BENCHMARK(BM_FramesAndFields)->Unit(benchmark::kMillisecond);

void BM_ClientDecode(benchmark::State& state) {
    testing::FakeTwsServer server;
    LoopbackClient loopback(server.port());
    tws::TwsSocketClient& client = loopback.client();
    const sim::Universe universe(97);
    for (const auto& instrument : universe.instruments()) {
        client.reqMktData(std::make_shared<tws::Contract>(instrument.contract));
    }
    // startApi, then one request per instrument, with the ids the client chose.
    const std::size_t expected = universe.instruments().size() + 1;
    loopback.run_until([&] { return server.pending_messages() >= expected; });
    server.next_message();
    std::vector<int> reqIds;
    for (std::size_t i = 1; i < expected; ++i)
        reqIds.push_back(std::stoi(server.next_message().at(2)));
    const RecordedStream recorded = record_stream(reqIds);

    // A notice after the stream tells that the client has decoded all of it.
    constexpr int END_CODE = 2104;
    const std::string round =
        recorded.bytes + testing::FakeTwsServer::encode({"4", "2", "-1", "2104", "end", ""});
    std::int64_t rounds = 0;
    std::int64_t ended = 0;
    client.errorEvent.connect([&](int, int code, const std::string&, const tws::ContractPtr&) {
        if (code == END_CODE) ++ended;
    });
    for (auto _ : state) {
        ++rounds;
        server.send_raw(round);
        loopback.run_until([&] { return ended == rounds; });
    }
    report(state, recorded);
}
BENCHMARK(BM_ClientDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tickwell::bench
