#include "veltra/examples/web/common/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "veltra/base/decimal.h"
#include "veltra/examples/web/common/routes.h"
#include "veltra/examples/web/common/store_pool.h"
#include "veltra/integrations/web/export.h"
#include "veltra/integrations/web/plugin.h"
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
  return set;
}

}  // namespace

void Serve(std::shared_ptr<core::adapter::Storage> storage, int port) {
  RaiseDescriptorLimit();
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
  auto manager = core::manager::NewManager(std::move(storage), DemoConfig(),
                                           platform::env::Env::Default(), renewals);
  api::SetManager(manager);
  auto plugin = api::NewPlugin(manager);
  auto pool = NewStorePool(options.StoreThreads, options.StoreQueue);

  platform::http::Options serving;
  serving.Threads = options.IoThreads;
  auto engine = platform::http::Engine::Default(serving);
  if (options.DeferredChecks) {
    RegisterNetworkedRoutes(*engine, *plugin, *pool);
  } else {
    // Every route that touches the store goes through the pool.
    platform::http::RouterGroup storeBound = engine->Group("/", {pool->Middleware()});
    RegisterPublicRoutes(storeBound, manager);
    RegisterProtectedRoutes(storeBound, *plugin);
    RegisterAccountRoutes(storeBound, *plugin);
  }
  // 404s and the extra routes are answered on the I/O threads.
  if (options.ExtraRoutes) options.ExtraRoutes(*engine);

  std::atomic<bool> stopping{false};
  std::thread signals([&] {
    const sigset_t set = StopSignals();
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    stopping.store(true);
    engine->Shutdown(options.ShutdownGrace);
  });

  PrintStartLines(options.Port);
  const base::Status st = engine->Run(ListenAddress(options.Port));
  if (!stopping.load()) Failed(st);
  signals.join();

  pool->Stop();
  (void)manager->WaitIdle(options.RenewalGrace);
  // The last references to the Manager and so to the store: destroying them
  // waits for a renewal still running and closes the store's connections.
  api::SetManager(nullptr);
  engine.reset();
  plugin.reset();
  manager.reset();
  return 0;
}

}  // namespace veltra::examples::web
