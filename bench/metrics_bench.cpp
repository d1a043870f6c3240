// Cost of counting one finished request and one outside call, alone and from the 8 threads
// of a busy front, all on the same series (the worst case for contention).

#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/platform/metrics/metrics.h"

namespace {

namespace metrics = kavel::platform::metrics;
using namespace std::chrono_literals;

void BM_CountRequest(benchmark::State& state) {
  for (auto _ : state) metrics::CountRequest(metrics::Route::kIngress, 200, 3ms);
}
BENCHMARK(BM_CountRequest)->Threads(1)->Threads(8)->UseRealTime();

void BM_CountCall(benchmark::State& state) {
  for (auto _ : state) metrics::CountCall(metrics::Target::kKAVEL, 200, 40ms);
}
BENCHMARK(BM_CountCall)->Threads(1)->Threads(8)->UseRealTime();

void BM_Render(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Render());
}
BENCHMARK(BM_Render);

}  // namespace
