// What counting costs on a request path: a counter increment and a
// histogram observation, from one thread and from many at once (the cells
// of a metric are per shard, so threads should not slow each other down),
// against one shared atomic for comparison; and a scrape of a registry the
// size of web-redis's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "veltra/platform/metrics/metrics.h"

namespace veltra::platform::metrics {
namespace {

Registry& Shared() {
  static Registry r;
  return r;
}

void BM_CounterIncrement(benchmark::State& state) {
  static Counter& c = Shared().AddCounter("bench_counter_total", "C.");
  for (auto _ : state) c.Increment();
  benchmark::DoNotOptimize(c.Value());
}
BENCHMARK(BM_CounterIncrement)->ThreadRange(1, 8)->UseRealTime();

void BM_SharedAtomicIncrement(benchmark::State& state) {
  static std::atomic<uint64_t> n{0};
  for (auto _ : state) n.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(n.load());
}
BENCHMARK(BM_SharedAtomicIncrement)->ThreadRange(1, 8)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  static Histogram& h = Shared().AddHistogram("bench_seconds", "H.", kDurationBuckets);
  double v = 0.0001;
  for (auto _ : state) {
    h.Observe(v);
    v = v < 1 ? v * 1.7 : 0.0001;
  }
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 8)->UseRealTime();

// Routes x statuses and their histograms, as web-redis shows them.
void BM_Scrape(benchmark::State& state) {
  Registry r;
  auto& requests = r.CounterFamily("r_total", "R.", {"route", "status"});
  auto& durations = r.HistogramFamily("d_seconds", "D.", kDurationBuckets, {"route"});
  for (int route = 0; route < 12; ++route) {
    const std::string name = "/route/" + std::to_string(route);
    durations.WithLabels({name}).Observe(0.001);
    for (const char* status : {"200", "400", "401", "404", "503"}) {
      requests.WithLabels({name, status}).Increment();
    }
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    r.WriteText(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Scrape);

}  // namespace
}  // namespace veltra::platform::metrics
