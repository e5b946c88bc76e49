// The Redis store's operations per second against a redis-server on
// loopback that the program starts itself, over 64Ki token-like keys drawn
// at random. The argument is the store's number of connections (1, 2, 4).
//
// Synchronous forms: 1, 8 and 32 threads each wait for every answer, so the
// commands of concurrent threads share the connections' writes.
// Asynchronous forms: each benchmark thread keeps up to 256 operations in
// flight, as the I/O threads of a server with many requests would.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "veltra/bench/common/key.h"
#include "veltra/bench/common/picker.h"
#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using namespace std::chrono_literals;

constexpr size_t kKeys = 1 << 16;
constexpr int kWindow = 256;

struct Data {
  std::unique_ptr<testing::RedisServer> Server;
  std::array<std::shared_ptr<Storage>, 5> Stores;  // by connection count
  std::vector<std::string> Keys;
  std::string Value;
  std::mutex Mu;

  Data() : Value(120, 'v') {
    auto s = testing::RedisServer::Start();
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().Text().c_str());
      std::exit(1);
    }
    Server = std::move(*s);
    Keys.reserve(kKeys);
    char buf[bench::kKeyLength];
    for (size_t i = 0; i < kKeys; ++i) Keys.emplace_back(bench::KeyOf(i, buf));
    Storage& store = Store(1);
    for (size_t i = 0; i < kKeys; i += 256) {
      std::vector<core::adapter::Write> writes;
      for (size_t j = i; j < i + 256; ++j) {
        writes.push_back({.Op = core::adapter::Write::Kind::kSet,
                          .Key = Keys[j],
                          .Payload = core::adapter::Value(Value),
                          .Expiration = 3600s});
      }
      for (const base::Status& st : store.Apply(writes)) st.IgnoreError();
    }
  }

  Storage& Store(size_t connections) {
    std::lock_guard l(Mu);
    auto& s = Stores[connections];
    if (!s) {
      Options o;
      o.Port = Server->Port();
      o.Connections = connections;
      auto opened = Open(o);
      if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().Text().c_str());
        std::exit(1);
      }
      s = *opened;
    }
    return *s;
  }
};

// Built on first use; destroyed at exit, which stops the server.
Data& Shared() {
  static Data data;
  return data;
}

using bench::Picker;

// Runs `op` on a random key per iteration and waits for it; counts failures.
template <typename Op>
void Run(benchmark::State& state, Op op) {
  Data& d = Shared();
  Storage& store = d.Store(static_cast<size_t>(state.range(0)));
  Picker pick(state.thread_index());
  int64_t failures = 0;
  for (auto _ : state) {
    if (!op(store, d.Keys[pick.Next(kKeys)], d.Value)) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}

// Starts `op` on a random key per iteration with at most kWindow in flight;
// `op` gets the callback that ends one operation (true: success).
template <typename Op>
void RunAsync(benchmark::State& state, Op op) {
  Data& d = Shared();
  Storage& store = d.Store(static_cast<size_t>(state.range(0)));
  Picker pick(state.thread_index());
  std::atomic<int> inflight{0};
  std::atomic<int64_t> failures{0};
  auto finish = [&](bool ok) {
    if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
    inflight.fetch_sub(1, std::memory_order_release);
  };
  for (auto _ : state) {
    while (inflight.load(std::memory_order_acquire) >= kWindow) std::this_thread::yield();
    inflight.fetch_add(1, std::memory_order_relaxed);
    op(store, d.Keys[pick.Next(kKeys)], d.Value, finish);
  }
  while (inflight.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures.load());
}

void BM_Get(benchmark::State& state) {
  Run(state,
      [](Storage& s, const std::string& k, const std::string&) { return s.Get(k).has_value(); });
}

void BM_Set(benchmark::State& state) {
  Run(state, [](Storage& s, const std::string& k, const std::string& v) {
    return s.Set(k, core::adapter::Value(v), 3600s).has_value();
  });
}

void BM_Exists(benchmark::State& state) {
  Run(state, [](Storage& s, const std::string& k, const std::string&) { return s.Exists(k); });
}

void BM_Expire(benchmark::State& state) {
  Run(state, [](Storage& s, const std::string& k, const std::string&) {
    return s.Expire(k, 3600s).has_value();
  });
}

void BM_SetIfExists(benchmark::State& state) {
  Run(state, [](Storage& s, const std::string& k, const std::string& v) {
    auto r = s.SetIfExists(k, core::adapter::Value(v), 3600s);
    return r && *r;
  });
}

// A login's three writes in one batch.
void BM_Apply3(benchmark::State& state) {
  Run(state, [](Storage& s, const std::string& k, const std::string& v) {
    core::adapter::Write w[3] = {
        {.Op = core::adapter::Write::Kind::kSet, .Key = k, .Payload = v, .Expiration = 3600s},
        {.Op = core::adapter::Write::Kind::kSet, .Key = k, .Payload = v, .Expiration = 3600s},
        {.Op = core::adapter::Write::Kind::kSet, .Key = k, .Payload = v, .Expiration = 0s},
    };
    for (const base::Status& st : s.Apply(w)) {
      if (!st) return false;
    }
    return true;
  });
}

template <typename Finish>
void GetAsync(Storage& s, const std::string& k, const std::string&, Finish& finish) {
  s.GetAsync(k, [&finish](base::Result<core::adapter::Value> r) { finish(r.has_value()); });
}

template <typename Finish>
void SetAsync(Storage& s, const std::string& k, const std::string& v, Finish& finish) {
  s.SetAsync(k, core::adapter::Value(v), 3600s,
             [&finish](base::Status st) { finish(st.has_value()); });
}

void BM_GetAsync(benchmark::State& state) {
  RunAsync(state, [](Storage& s, const std::string& k, const std::string& v, auto& finish) {
    GetAsync(s, k, v, finish);
  });
}

void BM_SetAsync(benchmark::State& state) {
  RunAsync(state, [](Storage& s, const std::string& k, const std::string& v, auto& finish) {
    SetAsync(s, k, v, finish);
  });
}

void Connections(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(2)->Arg(4); }

BENCHMARK(BM_Get)->Apply(Connections)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_Set)->Apply(Connections)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_Exists)->Apply(Connections)->Threads(8)->UseRealTime();
BENCHMARK(BM_Expire)->Apply(Connections)->Threads(8)->UseRealTime();
BENCHMARK(BM_SetIfExists)->Apply(Connections)->Threads(8)->UseRealTime();
BENCHMARK(BM_Apply3)->Apply(Connections)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetAsync)->Apply(Connections)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SetAsync)->Apply(Connections)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace veltra::storage::redis
