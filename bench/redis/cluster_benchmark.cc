// What one login's writes and one token read cost the Redis store on one
// redis-server against a Redis Cluster of three masters, both started by
// the program on loopback (one replica per master on the cluster).
//
// Each benchmark keeps up to 256 operations in flight from one thread, as
// the I/O threads of a busy service would, and reports per operation:
//   allocs   heap allocations of the whole process (I/O threads included)
//   cpu_us   CPU time of the whole process, in µs
// The argument is 0 for the single server, 1 for the cluster. The login
// batch is the one a login sends: the token record, the account mapping
// and the session (SET each), then the index entry.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veltra/bench/common/allocs.h"
#include "veltra/storage/redis/cluster.h"
#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_cluster.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using namespace std::chrono_literals;
using core::adapter::Write;

constexpr int kWindow = 256;
constexpr size_t kTokens = 4096;

template <typename T>
T OrExit(base::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

struct Data {
  std::unique_ptr<testing::RedisServer> Server;
  std::unique_ptr<testing::RedisCluster> Cluster;
  std::shared_ptr<core::adapter::AsyncStorage> Stores[2];
  std::vector<std::string> Tokens;

  Data() {
    Server = OrExit(testing::RedisServer::Start());
    Cluster = OrExit(testing::RedisCluster::Start());
    Options single;
    single.Port = Server->Port();
    single.Connections = 1;
    Stores[0] = OrExit(Open(single));
    ClusterOptions cluster;
    cluster.Seeds = Cluster->Seeds();
    cluster.Node.Connections = 1;
    Stores[1] = OrExit(OpenCluster(cluster));
    for (size_t i = 0; i < kTokens; ++i) {
      Tokens.push_back("veltra:login:token:" + std::to_string(0x5eed0000 + i) +
                       "-0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    }
  }
};

Data& Shared() {
  static Data data;
  return data;
}

double ProcessCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Starts `op(i, finish)` per iteration with at most kWindow in flight and
// reports allocations and CPU per operation.
template <typename Op>
void RunWindowed(benchmark::State& state, Op op) {
  std::atomic<int> inflight{0};
  std::atomic<int64_t> failures{0};
  auto finish = [&](bool ok) {
    if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
    inflight.fetch_sub(1, std::memory_order_release);
  };
  const bench::AllocCount allocs = bench::Allocs();
  const double cpu = ProcessCpuMicros();
  size_t i = 0;
  for (auto _ : state) {
    while (inflight.load(std::memory_order_acquire) >= kWindow) std::this_thread::yield();
    inflight.fetch_add(1, std::memory_order_relaxed);
    op(i++, finish);
  }
  while (inflight.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] = static_cast<double>(bench::Allocs().Calls - allocs.Calls) / n;
  state.counters["cpu_us"] = (ProcessCpuMicros() - cpu) / n;
  state.counters["failures"] = static_cast<double>(failures.load());
}

void BM_LoginBatch(benchmark::State& state) {
  Data& d = Shared();
  core::adapter::AsyncStorage& store = *d.Stores[state.range(0)];
  const std::string record(180, 'r');
  const std::string session(120, 's');
  RunWindowed(state, [&](size_t i, auto& finish) {
    const std::string& token = d.Tokens[i % kTokens];
    const std::string account = "veltra:login:account:user-" + std::to_string(i % kTokens) + ":web";
    const std::string sessionKey = "veltra:login:session:user-" + std::to_string(i % kTokens);
    const std::string index = "veltra:login:index:user-" + std::to_string(i % kTokens);
    const Write writes[4] = {
        {.Op = Write::Kind::kSet, .Key = token, .Payload = record, .Expiration = 3600s},
        {.Op = Write::Kind::kSet, .Key = account, .Payload = token, .Expiration = 3600s},
        {.Op = Write::Kind::kSet, .Key = sessionKey, .Payload = session, .Expiration = 3600s},
        {.Op = Write::Kind::kIndexAdd, .Key = index, .Payload = token, .Expiration = 3600s},
    };
    store.ApplyAsync(writes, [&finish](std::vector<base::Status> results) {
      bool ok = true;
      for (const base::Status& st : results) ok = ok && st.has_value();
      finish(ok);
    });
  });
}

void BM_LookupAsync(benchmark::State& state) {
  Data& d = Shared();
  core::adapter::AsyncStorage& store = *d.Stores[state.range(0)];
  RunWindowed(state, [&](size_t i, auto& finish) {
    store.LookupAsync(
        d.Tokens[i % kTokens],
        [&finish](base::Result<std::optional<core::adapter::Value>> r) { finish(r.has_value()); });
  });
}

BENCHMARK(BM_LoginBatch)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_LookupAsync)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace veltra::storage::redis

BENCHMARK_MAIN();
