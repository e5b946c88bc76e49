// Set, Get and Exists on the in-memory store holding 1M live keys, from 1, 2,
// 4 and 8 threads at once, at keys drawn at random; and one sweep pass over
// 1M live keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/value.h"
#include "storage/memory/memory.h"

namespace veltra::storage::memory {
namespace {

using namespace std::chrono_literals;

constexpr size_t kKeys = 1 << 20;

// Token-like keys and a value the size of a small stored record.
struct Data {
  std::vector<std::string> keys;
  std::string value;
  std::shared_ptr<Storage> store;

  Data() : value(120, 'v') {
    keys.reserve(kKeys);
    char buf[64];
    for (size_t i = 0; i < kKeys; ++i) {
      std::snprintf(buf, sizeof buf, "veltra:token:%016llx",
                    static_cast<unsigned long long>(i * 0x9e3779b97f4a7c15ULL));
      keys.emplace_back(buf);
    }
    store = std::make_shared<Storage>(platform::env::Env::Default());
    for (const auto& k : keys) (void)store->Set(k, core::adapter::Value(value), 3600s);
  }
};

// Built once, on first use, and shared by every benchmark and thread.
Data& Shared() {
  static Data* data = new Data();
  return *data;
}

// A cheap per-thread random index into the keys.
class Picker {
 public:
  explicit Picker(int thread) : x_(0x2545f4914f6cdd1dULL * (thread + 1)) {}
  size_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_ & (kKeys - 1);
  }

 private:
  uint64_t x_;
};

void BM_Set(benchmark::State& state) {
  Data& d = Shared();
  Picker pick(state.thread_index());
  for (auto _ : state) {
    auto st = d.store->Set(d.keys[pick.Next()], core::adapter::Value(d.value), 3600s);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state) {
  Data& d = Shared();
  Picker pick(state.thread_index());
  for (auto _ : state) {
    auto got = d.store->Get(d.keys[pick.Next()]);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Exists(benchmark::State& state) {
  Data& d = Shared();
  Picker pick(state.thread_index());
  for (auto _ : state) {
    bool live = d.store->Exists(d.keys[pick.Next()]);
    benchmark::DoNotOptimize(live);
  }
  state.SetItemsProcessed(state.iterations());
}

// One pass over 1M live keys: how long the sweeper blocks the store.
void BM_SweepPass(benchmark::State& state) {
  Data& d = Shared();
  for (auto _ : state) d.store->Sweep();
  state.SetItemsProcessed(state.iterations() * kKeys);
}

BENCHMARK(BM_Set)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Get)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Exists)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SweepPass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltra::storage::memory
