// web-redis's probes and the watch on its store.
#ifndef VELTRA_EXAMPLES_WEB_WEB_REDIS_HEALTHZ_H_
#define VELTRA_EXAMPLES_WEB_WEB_REDIS_HEALTHZ_H_

#include <atomic>
#include <memory>

#include "veltra/platform/http/engine.h"
#include "veltra/storage/redis/cluster.h"
#include "veltra/storage/redis/redis.h"

namespace veltra::examples::web {

// GET /healthz -> 200 {"status":"ok"} when `store` answers a PING within its
//                 command timeout
//              -> 503 {"error":"storage unavailable"} otherwise
// The PING is asynchronous: the request waits for it off the I/O thread.
void RegisterHealthz(platform::http::RouterGroup& r,
                     std::shared_ptr<storage::redis::Storage> store);

// The same on a Redis Cluster: 200 only while every master of the slot map
// answers its PING within the command timeout (and every slot has a
// master); the masters are asked all at once.
void RegisterHealthz(platform::http::RouterGroup& r,
                     std::shared_ptr<storage::redis::Cluster> store);

// The probes of an orchestrator, beside /healthz:
// GET /livez  -> 200 {"status":"ok"} while the process serves, whatever the
//                store does (it asks the store nothing)
// GET /readyz -> 503 {"error":"draining"} once `draining` is set (the stop
//                signal came), else /healthz's answer
// Neither waits longer than the store's command timeout.
void RegisterProbes(platform::http::RouterGroup& r, std::shared_ptr<storage::redis::Storage> store,
                    std::shared_ptr<const std::atomic<bool>> draining);
void RegisterProbes(platform::http::RouterGroup& r, std::shared_ptr<storage::redis::Cluster> store,
                    std::shared_ptr<const std::atomic<bool>> draining);

// Watches whether the store answers: each Check sends one PING (none while
// the last is unanswered) and writes one line to standard error when the
// answer differs from the one before: "[store] unreachable: <why>" (level
// warn) or "[store] reachable again" (info). The store is taken to answer at
// first.
class StoreWatch {
 public:
  explicit StoreWatch(std::shared_ptr<storage::redis::Storage> store);
  explicit StoreWatch(std::shared_ptr<storage::redis::Cluster> store);
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  void Check();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_WEB_REDIS_HEALTHZ_H_
