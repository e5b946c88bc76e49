// An account at its bound of live tokens (Config::MaxTokensPerAccount, 1000
// by default) listed and ended through the Manager, on a redis-server on
// loopback that the program starts itself and on the in-memory store. Each
// iteration is one GET /api/tokens's work (Manager::GetTokens) or one
// LogoutAll of a full account (the logins that fill it again are not
// timed). The counter "round_trips" is the number of store calls the
// Manager made per iteration; on Redis "server_round_trips" is the number of
// submissions the server answered (a store call that reads in turn is
// several).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "veltra/core/adapter/testing/forwarding_store.h"
#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/platform/metrics/metrics.h"
#include "veltra/storage/memory/memory.h"
#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::bench {
namespace {

// Counts the calls that reach the store (a batch is one).
class CountingStore final : public core::adapter::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::vector<base::Status> Apply(std::span<core::adapter::Write> writes) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    return ForwardingStore::Apply(writes);
  }
  base::Result<std::vector<std::string>> IndexMembers(std::string_view key) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    return ForwardingStore::IndexMembers(key);
  }
  base::Result<core::adapter::Value> Get(std::string_view key) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    return ForwardingStore::Get(key);
  }
  base::Result<std::optional<core::adapter::Value>> Lookup(std::string_view key) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    return ForwardingStore::Lookup(key);
  }
  bool Exists(std::string_view key) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    return ForwardingStore::Exists(key);
  }
  base::Result<std::optional<core::adapter::Value>> GetDelete(std::string_view key) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    return ForwardingStore::GetDelete(key);
  }
  base::Status IndexRemove(std::string_view key, std::string_view member) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    return ForwardingStore::IndexRemove(key, member);
  }
  size_t Calls() const { return calls_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> calls_{0};
};

// Where the Redis store counts its round trips.
const std::shared_ptr<platform::metrics::Registry>& RedisMetrics() {
  static const auto kRegistry = std::make_shared<platform::metrics::Registry>();
  return kRegistry;
}

// The submissions the Redis store had answered so far.
double ServerRoundTrips() {
  const std::string text = RedisMetrics()->Text();
  constexpr std::string_view kSeries = "veltra_store_round_trip_seconds_count ";
  const size_t at = text.find(kSeries);
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + kSeries.size());
}

std::shared_ptr<core::adapter::Storage> RedisStore() {
  static const std::unique_ptr<storage::redis::testing::RedisServer> kServer = [] {
    auto s = storage::redis::testing::RedisServer::Start();
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().Text().c_str());
      std::exit(1);
    }
    return std::move(*s);
  }();
  storage::redis::Options o;
  o.Port = kServer->Port();
  o.Metrics = RedisMetrics();
  auto store = storage::redis::NewStorage(o);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Text().c_str());
    std::exit(1);
  }
  return *store;
}

std::shared_ptr<core::adapter::Storage> StoreOf(int kind) {
  return kind == 0 ? storage::memory::NewStorage() : RedisStore();
}

// Fills the account "acct" to the bound.
void Fill(core::manager::Manager& mgr, benchmark::State& state) {
  const int64_t bound = mgr.GetConfig()->MaxTokensPerAccount;
  for (int64_t i = 0; i < bound; ++i) {
    if (!mgr.Login("acct")) {
      state.SkipWithError("login failed");
      return;
    }
  }
}

void BM_GetTokensAtTheBound(benchmark::State& state) {
  auto store = std::make_shared<CountingStore>(StoreOf(static_cast<int>(state.range(0))));
  auto cfg = core::config::DefaultConfig();
  cfg->Timeout = 7200;
  auto mgr = core::manager::NewManager(store, cfg);
  Fill(*mgr, state);
  const size_t before = store->Calls();
  const double serverBefore = ServerRoundTrips();
  size_t listed = 0;
  for (auto _ : state) {
    auto tokens = mgr->GetTokens("acct");
    if (!tokens) {
      state.SkipWithError(tokens.error().Text().c_str());
      break;
    }
    listed = tokens->size();
  }
  state.counters["tokens"] = static_cast<double>(listed);
  state.counters["round_trips"] =
      static_cast<double>(store->Calls() - before) / static_cast<double>(state.iterations());
  if (state.range(0) == 1) {
    state.counters["server_round_trips"] =
        (ServerRoundTrips() - serverBefore) / static_cast<double>(state.iterations());
  }
  (void)mgr->LogoutAll("acct");
}

void BM_LogoutAllAtTheBound(benchmark::State& state) {
  auto store = std::make_shared<CountingStore>(StoreOf(static_cast<int>(state.range(0))));
  auto cfg = core::config::DefaultConfig();
  cfg->Timeout = 7200;
  auto mgr = core::manager::NewManager(store, cfg);
  size_t calls = 0;
  double serverCalls = 0;
  size_t ended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fill(*mgr, state);
    const size_t before = store->Calls();
    const double serverBefore = ServerRoundTrips();
    state.ResumeTiming();
    auto r = mgr->LogoutAll("acct");
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    ended = *r;
    calls += store->Calls() - before;
    serverCalls += ServerRoundTrips() - serverBefore;
    state.ResumeTiming();
  }
  state.counters["tokens"] = static_cast<double>(ended);
  state.counters["round_trips"] =
      static_cast<double>(calls) / static_cast<double>(state.iterations());
  if (state.range(0) == 1) {
    state.counters["server_round_trips"] = serverCalls / static_cast<double>(state.iterations());
  }
}

// 0: the in-memory store, 1: Redis.
BENCHMARK(BM_GetTokensAtTheBound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogoutAllAtTheBound)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltra::bench
