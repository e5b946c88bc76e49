#include "veltra/examples/web/web-redis/healthz.h"

#include <utility>

#include "veltra/platform/http/context.h"

namespace veltra::examples::web {

void RegisterHealthz(platform::http::RouterGroup& r,
                     std::shared_ptr<storage::redis::Storage> store) {
  r.GET("/healthz", [store = std::move(store)](platform::http::Context& c) {
    store->PingAsync([done = c.Defer()](base::Status st) mutable {
      if (st) {
        done.context().JSON(200, {{"status", "ok"}});
      } else {
        done.context().JSON(503, {{"error", "storage unavailable"}});
      }
      std::move(done).Complete();
    });
  });
}

}  // namespace veltra::examples::web
