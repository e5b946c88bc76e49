// The demo service's POST /login and GET /check without sockets: the engine
// with the demo's routes, logger and recovery over a Manager on the
// in-memory store, fed requests shaped like wrk's. Reports heap allocations
// per request beside the time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "veltra/bench/common/allocs.h"
#include "veltra/examples/web/common/routes.h"
#include "veltra/integrations/web/export.h"
#include "veltra/integrations/web/plugin.h"
#include "veltra/platform/http/engine.h"
#include "veltra/platform/http/internal/protocol.h"
#include "veltra/platform/http/middleware.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::platform::http {
namespace {

using internal::Protocol;

namespace api = integrations::web;

struct Service {
  int Devnull = ::open("/dev/null", O_WRONLY);
  std::shared_ptr<Engine> App = Engine::New();

  Service() {
    auto config = api::DefaultConfig();
    config->TokenName = "token";
    config->Timeout = 7200;
    auto manager = api::NewManager(storage::memory::NewStorage(), config);
    api::SetManager(manager);
    static auto plugin = api::NewPlugin(manager);
    App->Use(Logger(Devnull));
    App->Use(Recovery());
    examples::web::RegisterPublicRoutes(*App);
    examples::web::RegisterProtectedRoutes(*App, *plugin);
  }
};

Service& Shared() {
  static Service* service = new Service();
  return *service;
}

// A login request whose user id is the last kIdDigits characters, rewritten
// in place for each request so that building it allocates nothing.
constexpr size_t kIdDigits = 10;
const std::string kLogin =
    "POST /login HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 20\r\n\r\n"
    "user_id=u-0000000000";

void SetID(std::string& request, uint64_t id) {
  for (size_t i = 0; i < kIdDigits; ++i, id /= 10) {
    request[request.size() - 1 - i] = static_cast<char>('0' + id % 10);
  }
}

void ReportAllocs(benchmark::State& state, const bench::AllocCount& before) {
  const bench::AllocCount after = bench::Allocs();
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs"] = static_cast<double>(after.Calls - before.Calls) / n;
  state.counters["alloc_bytes"] = static_cast<double>(after.Bytes - before.Bytes) / n;
}

// One login per read, each with a new user id.
void BM_ServeLogin(benchmark::State& state) {
  Service& s = Shared();
  Protocol protocol(*s.App, "127.0.0.1");
  static uint64_t next = 0;
  std::string request = kLogin;
  SetLogBatching(true);
  const bench::AllocCount before = bench::Allocs();
  for (auto _ : state) {
    SetID(request, next++);
    protocol.Feed(request);
    FlushLogs();
    benchmark::DoNotOptimize(protocol.Output().data());
    protocol.OutputSent();
  }
  ReportAllocs(state, before);
  SetLogBatching(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServeLogin);

// GET /check with one live token, as wrk's check scenario asks it.
void BM_ServeCheck(benchmark::State& state) {
  Service& s = Shared();
  const std::string token = *api::Login("check-user");
  const std::string request =
      "GET /check HTTP/1.1\r\nHost: 127.0.0.1:8080\r\ntoken: " + token + "\r\n\r\n";
  Protocol protocol(*s.App, "127.0.0.1");
  SetLogBatching(true);
  const bench::AllocCount before = bench::Allocs();
  for (auto _ : state) {
    protocol.Feed(request);
    FlushLogs();
    benchmark::DoNotOptimize(protocol.Output().data());
    protocol.OutputSent();
  }
  ReportAllocs(state, before);
  SetLogBatching(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServeCheck);

}  // namespace
}  // namespace veltra::platform::http
