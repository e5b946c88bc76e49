// The HTTP engine without sockets: parsing, routing, the handler chain and
// writing the answer for requests shaped like the demo's GET /check.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "veltra/platform/http/decode.h"
#include "veltra/platform/http/engine.h"
#include "veltra/platform/http/internal/protocol.h"
#include "veltra/platform/http/middleware.h"
#include "veltra/platform/http/router.h"

namespace veltra::platform::http {
namespace {

using internal::Protocol;

const std::string kCheck =
    "GET /check HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: wrk\r\n"
    "Accept: */*\r\n"
    "token: 0d6c9f0e-7a9b-4c1e-9f3e-2b5a8c7d6e4f\r\n"
    "\r\n";

// A check-like handler: one header lookup, one JSON answer.
void Check(Context& c) {
  std::string_view token = c.Header("token");
  if (token.empty()) {
    c.JSON(400, {{"error", "token is required"}});
    return;
  }
  c.JSON(200, {{"login_id", "1000"}, {"message", "已登录"}});
}

std::shared_ptr<Engine> MakeEngine(bool withDefaultMiddleware, int logFd) {
  auto engine = Engine::New();
  if (withDefaultMiddleware) {
    engine->Use(Logger(logFd));
    engine->Use(Recovery());
  }
  engine->POST("/login", Check);
  engine->POST("/logout", Check);
  engine->GET("/check", Check);
  RouterGroup api = engine->Group("/api", {[](Context& c) { c.Next(); }});
  api.GET("/user", Check);
  api.POST("/kickout/:user_id", Check);
  return engine;
}

// Requests per iteration: 1 = one request per read, as with keep-alive
// clients; 16 = a pipelined batch answered with one output buffer. Log lines
// go to /dev/null, gathered per iteration as an I/O thread gathers them per
// round of ready work.
void BM_ServeCheck(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const bool middleware = state.range(1) != 0;
  int devnull = ::open("/dev/null", O_WRONLY);
  auto engine = MakeEngine(middleware, devnull);
  Protocol protocol(*engine, "127.0.0.1");
  std::string input;
  for (int i = 0; i < batch; ++i) input += kCheck;
  size_t bytes = 0;
  SetLogBatching(true);
  for (auto _ : state) {
    protocol.Feed(input);
    FlushLogs();
    bytes += protocol.Output().size();
    protocol.OutputSent();
  }
  SetLogBatching(false);
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  ::close(devnull);
}
BENCHMARK(BM_ServeCheck)->ArgsProduct({{1, 16}, {0, 1}})->ArgNames({"batch", "logger+recovery"});

void BM_RouteLookup(benchmark::State& state) {
  Router router;
  for (const char* p : {"/login", "/logout", "/check", "/api/user", "/api/kickout/:user_id"}) {
    router.Add("GET", p, {});
  }
  std::vector<std::string_view> values;
  const char* paths[] = {"/check", "/api/user", "/api/kickout/1000", "/nowhere"};
  size_t found = 0;
  for (auto _ : state) {
    for (const char* p : paths) found += router.Find("GET", p, values) != nullptr;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_RouteLookup);

void BM_ParseQuery(benchmark::State& state) {
  const std::string raw = "token=0d6c9f0e-7a9b-4c1e-9f3e-2b5a8c7d6e4f&user=a%20b&x=1+2&bad=%zz";
  std::vector<KeyValue> out;
  std::string storage;
  for (auto _ : state) {
    out.clear();
    ParseQuery(raw, out, storage);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ParseQuery);

}  // namespace
}  // namespace veltra::platform::http
