// Set, Get and Exists on the in-memory store holding 1M live keys, from 1, 2,
// 4 and 8 threads at once, at keys drawn at random; Set and Get of token
// records (JSON texts of one shape); and one sweep pass over 1M live keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "veltra/bench/common/key.h"
#include "veltra/bench/common/picker.h"
#include "veltra/core/adapter/value.h"
#include "veltra/storage/memory/internal/memory.h"

namespace veltra::storage::memory::internal {
namespace {

using namespace std::chrono_literals;

constexpr size_t kKeys = 1 << 20;
using bench::KeyOf;
using bench::kKeyLength;

// A store holding kKeys live entries, with a value the size of a small
// stored record.
struct Data {
  std::string Value;
  std::shared_ptr<Storage> Store;

  explicit Data(std::string value) : Value(std::move(value)) {
    Store = std::make_shared<Storage>(platform::env::Env::Default());
    char buf[kKeyLength];
    for (size_t i = 0; i < kKeys; ++i) {
      Store->Set(KeyOf(i, buf), core::adapter::Value(Value), 3600s).IgnoreError();
    }
  }
};

// Built once, on first use, and shared by every benchmark and thread.
Data& Shared() {
  static Data* data = new Data(std::string(120, 'v'));
  return *data;
}

// The same with a token record as every value.
Data& Records() {
  static Data* data = new Data(
      R"({"loginId":"1000000","device":"default","createTime":1797895667,"activeTime":1797895667})");
  return *data;
}

// A per-thread random key.
class KeyPicker {
 public:
  explicit KeyPicker(int thread) : pick_(thread) {}
  std::string_view Next() { return KeyOf(pick_.Next(kKeys), buf_); }

 private:
  bench::Picker pick_;
  char buf_[kKeyLength];
};

void RunSet(benchmark::State& state, Data& d) {
  KeyPicker pick(state.thread_index());
  for (auto _ : state) {
    auto st = d.Store->Set(pick.Next(), core::adapter::Value(d.Value), 3600s);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}

void RunGet(benchmark::State& state, Data& d) {
  KeyPicker pick(state.thread_index());
  for (auto _ : state) {
    auto got = d.Store->Get(pick.Next());
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Set(benchmark::State& state) { RunSet(state, Shared()); }
void BM_Get(benchmark::State& state) { RunGet(state, Shared()); }
void BM_SetRecord(benchmark::State& state) { RunSet(state, Records()); }
void BM_GetRecord(benchmark::State& state) { RunGet(state, Records()); }

void BM_Exists(benchmark::State& state) {
  Data& d = Shared();
  KeyPicker pick(state.thread_index());
  for (auto _ : state) {
    bool live = d.Store->Exists(pick.Next());
    benchmark::DoNotOptimize(live);
  }
  state.SetItemsProcessed(state.iterations());
}

// One pass over 1M live keys: how long the sweeper blocks the store.
void BM_SweepPass(benchmark::State& state) {
  Data& d = Shared();
  for (auto _ : state) d.Store->Sweep();
  state.SetItemsProcessed(state.iterations() * kKeys);
}

BENCHMARK(BM_Set)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Get)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SetRecord)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_GetRecord)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Exists)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SweepPass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltra::storage::memory::internal
