// The conversion of a ticker into the 21 fields a client receives, over 100 tickers of
// every security type.
#include "providers/ibkr_tick_fields.hpp"
#include "sample_tickers.hpp"

#include <benchmark/benchmark.h>

namespace tickwell::bench {
namespace {

void BM_TickerToFields(benchmark::State& state) {
    const auto tickers = sample_tickers();
    for (auto _ : state) {
        for (const auto& ticker : tickers)
            benchmark::DoNotOptimize(providers::detail::_ticker_to_fields(ticker));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tickers.size()));
}
BENCHMARK(BM_TickerToFields);

}  // namespace
}  // namespace tickwell::bench
