// Runs the store-bound part of requests on a fixed pool of threads, off the
// engine's I/O threads.
//
// On a network store a handler waits for round trips. On an I/O thread that
// wait would hold up every other connection of the thread, the requests that
// never touch the store (404s) included. The pool's middleware defers the
// request (Context::Defer), runs the rest of its handler chain on one of the
// pool's threads and completes it there; the connection's I/O thread then
// sends the answer.
//
// Back-pressure: at most `threads + queue` requests are in the pool at once
// (running or waiting for a thread). A request beyond that is answered at
// once, on its I/O thread, with 503 {"error":"server busy"}, and its chain
// stops.
//
// The engine's recovery middleware catches exceptions on the I/O thread
// only, so the pool runs the rest of the chain under a recovery of its own:
// the same report on standard error, 500 with an empty body.
#ifndef VELTRA_EXAMPLES_WEB_COMMON_STORE_POOL_H_
#define VELTRA_EXAMPLES_WEB_COMMON_STORE_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "veltra/base/executor.h"
#include "veltra/platform/http/router.h"

namespace veltra::examples::web {

// A count of requests in flight with a bound: beyond it, a request is to be
// answered 503 {"error":"server busy"} at once. Thread-safe.
class AdmissionLimit {
 public:
  explicit AdmissionLimit(size_t bound) : bound_(bound) {}

  // Counts a request in; false (nothing counted) when `bound` are in.
  bool Enter();
  // Counts a request that entered out.
  void Leave() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }

  size_t InFlight() const { return inFlight_.load(std::memory_order_relaxed); }
  size_t Bound() const { return bound_; }

 private:
  const size_t bound_;
  std::atomic<size_t> inFlight_{0};
};

// Answers 503 {"error":"server busy"} and stops the chain.
void AnswerBusy(platform::http::Context& c);

// The "server busy" answers AnswerBusy gave in this process.
uint64_t BusyAnswers();

class StorePool : public std::enable_shared_from_this<StorePool> {
 public:
  // Use NewStorePool.
  StorePool(size_t threads, size_t queue);
  // Stops the pool (see Stop).
  ~StorePool();

  StorePool(const StorePool&) = delete;
  StorePool& operator=(const StorePool&) = delete;

  // The middleware that moves the rest of each request's chain to the pool.
  // It keeps the pool alive.
  platform::http::Handler Middleware();

  // Requests in the pool now, running or waiting, and the most it takes.
  size_t InFlight() const { return admitted_.InFlight(); }
  size_t Bound() const { return admitted_.Bound(); }
  // Of those, the requests waiting for a thread.
  size_t Waiting() const { return executor_.Pending(); }

  // Waits for the requests in the pool, then stops its threads; later
  // requests are answered 503 at once. Call it after the engine stopped
  // serving (Engine::Shutdown waits for the deferred requests, which need
  // the pool). Idempotent; never from a pool thread.
  void Stop();

 private:
  // Counts a request in; false when the pool is full or stopped.
  bool enter();
  void admit(platform::http::Context& c);

  AdmissionLimit admitted_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> next_{0};  // the key of the next submission
  const platform::http::Handler recovery_;
  base::Executor executor_;  // last: its threads stop before the rest goes
};

std::shared_ptr<StorePool> NewStorePool(size_t threads, size_t queue);

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_COMMON_STORE_POOL_H_
