/*
 * Serves the health check for a single server and for a cluster through one template, which asks
 * nothing of the store but PingAsync. The handler defers the request and returns; the ping's
 * callback later writes the answer and completes it.
 */
#include "veltra/examples/web/web-redis/healthz.h"

#include <utility>

#include "veltra/platform/http/context.h"

namespace veltra::examples::web {

namespace {

// GET /healthz answered when `ping` calls back, on the store's thread.
template <typename Store>
void RegisterPing(platform::http::RouterGroup& r, std::shared_ptr<Store> store) {
  // The route's handler shares ownership of the store, keeping it alive for later requests.
  r.GET("/healthz", [store = std::move(store)](platform::http::Context& c) {
    // The callback owns the deferred request; it is mutable so that Complete can consume it after
    // the answer is written.
    store->PingAsync([done = c.Defer()](base::Status st) mutable {
      if (st) {
        done.GetContext().JSON(200, {{"status", "ok"}});
      } else {
        done.GetContext().JSON(503, {{"error", "storage unavailable"}});
      }
      std::move(done).Complete();
    });
  });
}

}  // namespace

void RegisterHealthz(platform::http::RouterGroup& r,
                     std::shared_ptr<storage::redis::Storage> store) {
  RegisterPing(r, std::move(store));
}

void RegisterHealthz(platform::http::RouterGroup& r,
                     std::shared_ptr<storage::redis::Cluster> store) {
  RegisterPing(r, std::move(store));
}

}  // namespace veltra::examples::web
