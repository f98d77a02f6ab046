// The project's JSON writer against nlohmann's dump on one batch of 100 symbols with their
// 21 fields each.
#include "common/json.hpp"
#include "sample_tickers.hpp"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace tickwell::bench {
namespace {

void run(benchmark::State& state, const std::function<std::string(const Json&)>& write) {
    const Json batch = sample_batch();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = write(batch);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_WriterWire(benchmark::State& state) {
    run(state, [](const Json& value) { return json::write(value, json::Style::Wire); });
}
BENCHMARK(BM_WriterWire);

void BM_WriterCompact(benchmark::State& state) {
    run(state, [](const Json& value) { return json::write(value, json::Style::Compact); });
}
BENCHMARK(BM_WriterCompact);

// Reference only: dump has other separators and number forms, and is never used for output.
void BM_NlohmannDump(benchmark::State& state) {
    run(state, [](const Json& value) { return value.dump(); });
}
BENCHMARK(BM_NlohmannDump);

}  // namespace
}  // namespace tickwell::bench
