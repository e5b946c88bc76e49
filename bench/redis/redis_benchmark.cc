// The Redis store's operations per second, from 1 and 8 threads sharing one
// store (pool of 8 connections), against a redis-server on loopback that the
// program starts itself, over 64Ki token-like keys drawn at random.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "veltra/bench/common/key.h"
#include "veltra/bench/common/picker.h"
#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using namespace std::chrono_literals;

constexpr size_t kKeys = 1 << 16;

struct Data {
  std::unique_ptr<testing::RedisServer> server;
  std::shared_ptr<core::adapter::Storage> store;
  std::vector<std::string> keys;
  std::string value;

  Data() : value(120, 'v') {
    auto s = testing::RedisServer::Start();
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      std::exit(1);
    }
    server = std::move(*s);
    Options o;
    o.port = server->port();
    o.pool_size = 8;
    auto st = NewStorage(o);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      std::exit(1);
    }
    store = *st;
    keys.reserve(kKeys);
    char buf[bench::kKeyLength];
    for (size_t i = 0; i < kKeys; ++i) {
      keys.emplace_back(bench::KeyOf(i, buf));
      store->Set(keys.back(), core::adapter::Value(value), 3600s).IgnoreError();
    }
  }
};

// Built on first use; destroyed at exit, which stops the server.
Data& Shared() {
  static Data data;
  return data;
}

using bench::Picker;

// Runs `op` on a random key per iteration; counts failures.
template <typename Op>
void Run(benchmark::State& state, Op op) {
  Data& d = Shared();
  Picker pick(state.thread_index());
  int64_t failures = 0;
  for (auto _ : state) {
    if (!op(*d.store, d.keys[pick.Next(kKeys)], d.value)) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_Set(benchmark::State& state) {
  Run(state, [](core::adapter::Storage& s, const std::string& k, const std::string& v) {
    return s.Set(k, core::adapter::Value(v), 3600s).has_value();
  });
}

void BM_Get(benchmark::State& state) {
  Run(state, [](core::adapter::Storage& s, const std::string& k, const std::string&) {
    return s.Get(k).has_value();
  });
}

void BM_Exists(benchmark::State& state) {
  Run(state, [](core::adapter::Storage& s, const std::string& k, const std::string&) {
    return s.Exists(k);
  });
}

void BM_Expire(benchmark::State& state) {
  Run(state, [](core::adapter::Storage& s, const std::string& k, const std::string&) {
    return s.Expire(k, 3600s).has_value();
  });
}

void BM_SetIfExists(benchmark::State& state) {
  Run(state, [](core::adapter::Storage& s, const std::string& k, const std::string& v) {
    auto r = s.SetIfExists(k, core::adapter::Value(v), 3600s);
    return r && *r;
  });
}

BENCHMARK(BM_Set)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Get)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Exists)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Expire)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SetIfExists)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace veltra::storage::redis
