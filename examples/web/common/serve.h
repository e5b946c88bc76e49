// The demo service's start-up, shared by every variant of it: only the store
// and how the store-bound routes are run differ between them.
#ifndef VELTRA_EXAMPLES_WEB_COMMON_SERVE_H_
#define VELTRA_EXAMPLES_WEB_COMMON_SERVE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "veltra/core/adapter/storage.h"
#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/platform/http/engine.h"
#include "veltra/platform/metrics/metrics.h"

namespace veltra::examples::web {

// Serves the demo on `storage`: the soft limit of open descriptors raised
// to the hard limit; the library's default settings with the
// token name "token", a 7200 s timeout and the banner; a Manager over them
// installed in the web integration's facade; the five routes, run on the I/O
// threads; the two start-up lines on the console; then the engine on `port`
// until serving ends. Never returns: the process ends with "服务器启动失败:"
// and the reason.
[[noreturn]] void Serve(std::shared_ptr<core::adapter::Storage> storage, int port);

// How ServeNetworked serves.
struct NetworkedOptions {
  int Port = 8080;
  // The address to listen on ("ADDR:PORT", see Engine::Run); empty: every
  // interface on Port.
  std::string Listen;
  // The library's settings; null: the demo's (as Serve's).
  std::shared_ptr<core::config::Config> Config;
  // The engine's first middleware, which writes the access log; null: the
  // engine's default logger (platform/http/middleware.h) when AccessLog is
  // set, none otherwise. The recovery always follows.
  platform::http::Handler Logger;
  bool AccessLog = true;
  // HTTP I/O threads; 0: one per CPU the process may run on.
  int IoThreads = 0;
  // The StorePool that runs the store-bound routes (and their
  // authentication middleware) off the I/O threads: its threads, and the
  // requests that may wait for one beyond them before the pool answers 503.
  size_t StoreThreads = 64;
  size_t StoreQueue = 4096;
  // The pool of its own that runs GET /api/tokens and POST /api/logout-all,
  // which read or end up to a whole account's tokens: one thread, so that
  // however many clients loop them they take no more than one listing's
  // share of the store and the CPUs from the other routes, with room for
  // the requests waiting for it.
  size_t AccountThreads = 1;
  size_t AccountQueue = 1024;
  // GET /check and GET /api/user read the token's record without blocking
  // (RegisterNetworkedRoutes) instead of on the pool.
  bool DeferredChecks = true;
  // Background renewal threads of the Manager (a renewal mostly waits on
  // the network here).
  size_t RenewalThreads = 4;
  // Routes added on the engine itself, not through the pool (a health
  // check that does not block, say).
  std::function<void(platform::http::RouterGroup&)> ExtraRoutes;
  // The same for routes that need the Manager (a gateway's forward
  // authentication, say), which they fetch from the facade as each request
  // is handled; they must not block either.
  std::function<void(platform::http::RouterGroup&)> ManagerRoutes;
  // The orderly stop: time for the requests in flight, then for the queued
  // renewals.
  std::chrono::milliseconds ShutdownGrace{5000};
  std::chrono::milliseconds RenewalGrace{2000};
  // Between the stop signal and the orderly stop every route keeps serving
  // for this long (a load balancer takes that long to stop sending); a
  // second stop signal ends the wait early.
  std::chrono::milliseconds Drain{0};
  // Called on the signal thread: at once when the stop signal comes (before
  // the drain), on SIGHUP, and about once a second while serving (for
  // watching the store). Each may be empty.
  std::function<void()> OnStopSignal;
  std::function<void()> OnReload;
  std::function<void()> OnTick;
  // Where the engine, the Manager and the store pool count (and the store,
  // when it was opened with the same registry), shown by GET /metrics
  // (answered on the I/O threads). Null: nothing is counted and there is
  // no /metrics route.
  std::shared_ptr<platform::metrics::Registry> Metrics;
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every
// thread it starts afterwards, for ServeNetworked's own signal thread to take
// them.
// Call it first in main, before any thread starts (a store's included).
void BlockStopSignals();

// Serves the demo as Serve does, on a store reached over the network, with
// refresh tokens and the account routes too (RegisterAccountRoutes in
// routes.h); no route that touches the store runs on an I/O thread
// (RegisterNetworkedRoutes).
// On SIGTERM or SIGINT it calls OnStopSignal, serves on for Drain, then
// stops accepting, lets the requests in flight finish (at most
// ShutdownGrace), lets the queued renewals finish (at most RenewalGrace),
// releases the Manager and the store (whose connections then close), writes
// "服务器已停止" to standard error and returns 0. SIGHUP calls OnReload and
// serving goes on. When serving ends otherwise, the process ends as in
// Serve.
int ServeNetworked(std::shared_ptr<core::adapter::Storage> storage,
                   const NetworkedOptions& options);

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_COMMON_SERVE_H_
