// Login, IsLogin and GetLoginID per second on the login manager over the
// in-memory store, from 1 and 8 threads. The checks run with automatic
// renewal on, so each live check also queues (or coalesces, or drops) a
// background renewal that competes for the store.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "veltra/base/executor.h"
#include "veltra/bench/common/allocs.h"
#include "veltra/bench/common/picker.h"
#include "veltra/core/manager/manager.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::core::manager {
namespace {

constexpr size_t kTokens = 1 << 17;

struct Data {
  std::shared_ptr<Manager> Mgr;
  std::vector<std::string> Tokens;

  explicit Data(bool autoRenew) {
    auto cfg = config::DefaultConfig();
    cfg->Timeout = 7200;
    cfg->AutoRenew = autoRenew;
    Mgr = NewManager(storage::memory::NewStorage(), cfg);
    Tokens.reserve(kTokens);
    for (size_t i = 0; i < kTokens; ++i) Tokens.push_back(*Mgr->Login(std::to_string(i)));
  }
};

// Built once, on first use, and shared by every benchmark and thread.
Data& Shared(bool autoRenew) {
  static Data* renewing = new Data(true);
  static Data* still = new Data(false);
  return autoRenew ? *renewing : *still;
}

using bench::Picker;

void BM_Login(benchmark::State& state) {
  static std::shared_ptr<Manager> mgr = [] {
    auto cfg = config::DefaultConfig();
    cfg->Timeout = 7200;
    return NewManager(storage::memory::NewStorage(), cfg);
  }();
  static std::atomic<uint64_t> next{0};
  const bench::AllocCount before = bench::Allocs();
  for (auto _ : state) {
    auto token = mgr->Login(std::to_string(next.fetch_add(1, std::memory_order_relaxed)));
    benchmark::DoNotOptimize(token);
  }
  if (state.thread_index() == 0) {
    // Every thread's allocations, over every thread's logins (the ids' own
    // texts included).
    const bench::AllocCount after = bench::Allocs();
    const double logins = static_cast<double>(state.iterations()) * state.threads();
    state.counters["allocs"] = static_cast<double>(after.Calls - before.Calls) / logins;
  }
  state.SetItemsProcessed(state.iterations());
}

// Resident bytes of the process (VmRSS), 0 when unknown.
int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      int64_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// Memory per login: 100,000 logins of distinct 7-digit ids (as the service's
// load tests make them) into a fresh store, from one thread. Reports the heap
// bytes in use and the resident bytes they add, per login.
void BM_LoginFootprint(benchmark::State& state) {
  constexpr int kLogins = 100'000;
  double heap = 0, resident = 0;
  for (auto _ : state) {
    auto cfg = config::DefaultConfig();
    cfg->Timeout = 7200;
    const int64_t rss0 = ResidentBytes();
    const size_t heap0 = mallinfo2().uordblks;
    {
      auto mgr = NewManager(storage::memory::NewStorage(), cfg);
      for (int i = 0; i < kLogins; ++i)
        benchmark::DoNotOptimize(mgr->Login(std::to_string(1'000'000 + i)));
      heap = static_cast<double>(mallinfo2().uordblks - heap0) / kLogins;
      resident = static_cast<double>(ResidentBytes() - rss0) / kLogins;
    }
    malloc_trim(0);
  }
  state.counters["heap_per_login"] = heap;
  state.counters["rss_per_login"] = resident;
}

// Reports what became of the renewals the checks asked for, as fractions of
// the checks: queued (run), coalesced with a waiting one, dropped (queue
// full). Thread 0 reports for all threads, after draining the queue.
class RenewalReport {
 public:
  RenewalReport(benchmark::State& state, Manager& mgr) : state_(state), mgr_(mgr) {
    if (state.thread_index() == 0) before_ = mgr.RenewalStats();
  }
  ~RenewalReport() {
    if (state_.thread_index() != 0) return;
    mgr_.WaitIdle();
    const base::Executor::Stats after = mgr_.RenewalStats();
    const double checks = static_cast<double>(state_.iterations()) * state_.threads();
    state_.counters["queued"] = static_cast<double>(after.Queued - before_.Queued) / checks;
    state_.counters["coalesced"] =
        static_cast<double>(after.Coalesced - before_.Coalesced) / checks;
    state_.counters["dropped"] = static_cast<double>(after.Full - before_.Full) / checks;
  }

 private:
  benchmark::State& state_;
  Manager& mgr_;
  base::Executor::Stats before_;
};

void BM_IsLogin(benchmark::State& state) {
  Data& d = Shared(state.range(0) != 0);
  Picker pick(state.thread_index());
  RenewalReport report(state, *d.Mgr);
  for (auto _ : state) benchmark::DoNotOptimize(d.Mgr->IsLogin(d.Tokens[pick.Next(kTokens)]));
  state.SetItemsProcessed(state.iterations());
}

// Every thread checks the same token: its renewals coalesce.
void BM_IsLoginOneToken(benchmark::State& state) {
  Data& d = Shared(true);
  RenewalReport report(state, *d.Mgr);
  for (auto _ : state) benchmark::DoNotOptimize(d.Mgr->IsLogin(d.Tokens[0]));
  state.SetItemsProcessed(state.iterations());
}

void BM_GetLoginID(benchmark::State& state) {
  Data& d = Shared(true);
  Picker pick(state.thread_index());
  RenewalReport report(state, *d.Mgr);
  for (auto _ : state) benchmark::DoNotOptimize(d.Mgr->GetLoginID(d.Tokens[pick.Next(kTokens)]));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Login)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LoginFootprint)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsLogin)->ArgName("renew")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_IsLoginOneToken)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetLoginID)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace veltra::core::manager
