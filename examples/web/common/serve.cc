#include "veltra/examples/web/common/serve.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "veltra/base/decimal.h"
#include "veltra/examples/web/common/routes.h"
#include "veltra/examples/web/common/store_pool.h"
#include "veltra/integrations/web/export.h"
#include "veltra/integrations/web/plugin.h"
#include "veltra/platform/http/metrics_handler.h"
#include "veltra/platform/http/middleware.h"
#include "veltra/platform/log/log.h"

namespace veltra::examples::web {
namespace {

namespace api = integrations::web;
namespace log = platform::log;

// ":<port>", the engine's listening address. Appended rather than built with
// ":" + std::string: GCC 12 reports a false -Wrestrict overlap for that
// operator+ once it is inlined.
std::string ListenAddress(int port) {
  std::string address = ":";
  base::AppendDecimal(address, port);
  return address;
}

std::shared_ptr<core::config::Config> DemoConfig() {
  auto config = api::DefaultConfig();
  config->TokenName = "token";
  config->Timeout = 7200;
  config->IsPrintBanner = true;
  return config;
}

void PrintStartLines(int port) {
  const std::string p = std::to_string(port);
  log::Println("服务器启动在端口: " + p);
  log::Println("示例: curl -X POST http://localhost:" + p + "/login -d 'user_id=1000'");
}

[[noreturn]] void Failed(const base::Status& st) {
  log::Fatal("服务器启动失败:" + (st ? std::string("server stopped") : st.error().Text()));
}

// Lets the process open as many descriptors as its hard limit allows: the
// soft limit is often 1024, which a thousand idle clients would use up.
// Best effort: a limit that cannot be raised stays as it is.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The next of StopSignals within `wait`: the signal, or 0 when none came
// (or `stop` was set meanwhile).
int NextSignal(const sigset_t& set, std::chrono::milliseconds wait) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec ts{static_cast<time_t>(secs.count()),
                    static_cast<long>((wait - secs).count()) * 1'000'000L};
  const int sig = ::sigtimedwait(&set, nullptr, &ts);
  return sig < 0 ? 0 : sig;
}

// Runs the signals of ServeNetworked until the stop: the drain, then the
// engine's orderly stop. Returns when `done` is set (serving ended
// otherwise) or after the shutdown.
void RunSignals(const NetworkedOptions& options, platform::http::Engine& engine,
                std::atomic<bool>& stopping, const std::atomic<bool>& done) {
  using std::chrono::milliseconds;
  const sigset_t set = StopSignals();
  constexpr milliseconds kTick{250};
  auto lastTick = std::chrono::steady_clock::now();
  auto tick = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastTick < std::chrono::seconds(1)) return;
    lastTick = now;
    if (options.OnTick) options.OnTick();
  };
  for (;;) {
    if (done.load()) return;
    const int sig = NextSignal(set, kTick);
    tick();
    if (sig == SIGHUP) {
      if (options.OnReload) options.OnReload();
      continue;
    }
    if (sig == SIGTERM || sig == SIGINT) break;
  }
  stopping.store(true);
  if (options.OnStopSignal) options.OnStopSignal();
  const auto drainEnd = std::chrono::steady_clock::now() + options.Drain;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(drainEnd - std::chrono::steady_clock::now());
    if (left <= milliseconds(0) || done.load()) break;
    const int sig = NextSignal(set, std::min(left, kTick));
    tick();
    if (sig == SIGHUP && options.OnReload) options.OnReload();
    if (sig == SIGTERM || sig == SIGINT) break;  // asked again: no more waiting
  }
  engine.Shutdown(options.ShutdownGrace);
}

}  // namespace

// Long blocks (a 1 MiB login id, its record, its session) mapped one by one
// and given back when freed: the allocator's own threshold moves up once
// such a block is freed, and the garbage of later long requests then stays
// in its heaps, resident beyond the memory budget of the store (which
// counts such blocks as their pages, storage/memory/memory.h).
namespace {
void ReturnLongBlocks() { (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }
}  // namespace

void Serve(std::shared_ptr<core::adapter::Storage> storage, int port) {
  RaiseDescriptorLimit();
  ReturnLongBlocks();
  auto manager = api::NewManager(std::move(storage), DemoConfig());
  api::SetManager(manager);
  auto plugin = api::NewPlugin(manager);

  auto r = platform::http::Engine::Default();
  RegisterPublicRoutes(*r);
  RegisterProtectedRoutes(*r, *plugin);

  PrintStartLines(port);
  // Run returns only when serving has ended, with the reason.
  Failed(r->Run(ListenAddress(port)));
}

namespace {

// The store pool's and the log's figures, read at each scrape.
std::vector<platform::metrics::Hook> CountServing(platform::metrics::Registry& registry,
                                                  const std::shared_ptr<StorePool>& pool) {
  std::vector<platform::metrics::Hook> hooks;
  hooks.push_back(registry.AddGaugeFunction(
      "veltra_store_pool_queue_depth",
      "Requests waiting for a thread of the pool that runs the store-bound routes.", {}, {},
      [pool] { return static_cast<double>(pool->Waiting()); }));
  hooks.push_back(
      registry.AddGaugeFunction("veltra_store_pool_in_flight",
                                "Requests in the store pool now, running or waiting for a thread.",
                                {}, {}, [pool] { return static_cast<double>(pool->InFlight()); }));
  hooks.push_back(registry.AddCounterFunction(
      "veltra_server_busy_total",
      "Requests answered 503 \"server busy\" because the store pool or the logins in flight were "
      "at their bound.",
      {}, {}, [] { return static_cast<double>(BusyAnswers()); }));
  hooks.push_back(registry.AddCounterFunction(
      "veltra_log_lines_dropped_total",
      "Console and access log lines dropped because the log's queue was full.", {}, {},
      [] { return static_cast<double>(log::DroppedLines()); }));
  return hooks;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int ServeNetworked(std::shared_ptr<core::adapter::Storage> storage,
                   const NetworkedOptions& options) {
  BlockStopSignals();  // in case main did not: this thread's, and so the engine's
  RaiseDescriptorLimit();
  core::manager::ManagerOptions renewals;
  renewals.RenewalThreads = options.RenewalThreads;
  renewals.Metrics = options.Metrics;
  auto manager =
      core::manager::NewManager(std::move(storage), options.Config ? options.Config : DemoConfig(),
                                platform::env::Env::Default(), renewals);
  api::SetManager(manager);
  auto plugin = api::NewPlugin(manager);
  auto pool = NewStorePool(options.StoreThreads, options.StoreQueue);
  auto accountPool = NewStorePool(options.AccountThreads, options.AccountQueue);

  platform::http::Options serving;
  serving.Threads = options.IoThreads;
  serving.Metrics = options.Metrics;
  auto engine = platform::http::Engine::New(serving);
  if (options.Logger) {
    engine->Use(options.Logger);
  } else if (options.AccessLog) {
    engine->Use(platform::http::Logger());
  }
  engine->Use(platform::http::Recovery());
  if (options.DeferredChecks) {
    RegisterNetworkedRoutes(*engine, *plugin, *pool, *accountPool);
  } else {
    // Every route that touches the store goes through the pool.
    platform::http::RouterGroup storeBound = engine->Group("/", {pool->Middleware()});
    RegisterPublicRoutesWithRefresh(storeBound);
    RegisterProtectedRoutes(storeBound, *plugin);
    platform::http::RouterGroup listing = engine->Group("/", {accountPool->Middleware()});
    RegisterAccountRoutes(storeBound, listing, *plugin);
  }
  // 404s and the extra routes are answered on the I/O threads.
  if (options.ExtraRoutes) options.ExtraRoutes(*engine);
  if (options.ManagerRoutes) options.ManagerRoutes(*engine);
  std::vector<platform::metrics::Hook> hooks;
  if (options.Metrics) {
    hooks = CountServing(*options.Metrics, pool);
    engine->GET("/metrics", platform::http::MetricsHandler(options.Metrics));
  }

  std::atomic<bool> stopping{false};
  std::atomic<bool> done{false};
  std::thread signals([&] { RunSignals(options, *engine, stopping, done); });

  PrintStartLines(options.Port);
  const base::Status st =
      engine->Run(options.Listen.empty() ? ListenAddress(options.Port) : options.Listen);
  done.store(true);
  if (!stopping.load()) Failed(st);
  signals.join();

  pool->Stop();
  accountPool->Stop();
  (void)manager->WaitIdle(options.RenewalGrace);
  // The last references to the Manager and so to the store: destroying them
  // waits for a renewal still running and closes the store's connections.
  api::SetManager(nullptr);
  engine.reset();
  plugin.reset();
  manager.reset();
  log::Println("服务器已停止");
  (void)log::Flush(std::chrono::seconds(2));
  return 0;
}

}  // namespace veltra::examples::web
