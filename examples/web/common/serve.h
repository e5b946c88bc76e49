// The demo service's start-up, shared by every variant of it: only the store
// and how the store-bound routes are run differ between them.
#ifndef VELTRA_EXAMPLES_WEB_COMMON_SERVE_H_
#define VELTRA_EXAMPLES_WEB_COMMON_SERVE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "veltra/core/adapter/storage.h"
#include "veltra/platform/http/engine.h"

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
  // HTTP I/O threads; 0: one per CPU the process may run on.
  int IoThreads = 0;
  // The StorePool that runs the store-bound routes (and their
  // authentication middleware) off the I/O threads: its threads, and the
  // requests that may wait for one beyond them before the pool answers 503.
  size_t StoreThreads = 64;
  size_t StoreQueue = 4096;
  // GET /check and GET /api/user read the token's record without blocking
  // (RegisterNetworkedRoutes) instead of on the pool.
  bool DeferredChecks = true;
  // Background renewal threads of the Manager (a renewal mostly waits on
  // the network here).
  size_t RenewalThreads = 4;
  // Routes added on the engine itself, not through the pool (a health
  // check that does not block, say).
  std::function<void(platform::http::RouterGroup&)> ExtraRoutes;
  // The orderly stop: time for the requests in flight, then for the queued
  // renewals.
  std::chrono::milliseconds ShutdownGrace{5000};
  std::chrono::milliseconds RenewalGrace{2000};
};

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts afterwards, for ServeNetworked's own signal thread to take them.
// Call it first in main, before any thread starts (a store's included).
void BlockStopSignals();

// Serves the demo as Serve does, on a store reached over the network, with
// refresh tokens and the account routes too (RegisterAccountRoutes in
// routes.h); no route that touches the store runs on an I/O thread
// (RegisterNetworkedRoutes).
// On SIGTERM or SIGINT it stops accepting, lets the requests in flight
// finish (at most ShutdownGrace), lets the queued renewals finish (at most
// RenewalGrace), releases the Manager and the store (whose connections then
// close) and returns 0. When serving ends otherwise, the process ends as in
// Serve.
int ServeNetworked(std::shared_ptr<core::adapter::Storage> storage,
                   const NetworkedOptions& options);

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_COMMON_SERVE_H_
