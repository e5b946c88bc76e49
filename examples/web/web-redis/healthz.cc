/*
 * Answers health probes over HTTP from an asynchronous PING of the store, and logs when a store
 * goes away or comes back. The templates hold the routes once for a single Redis and a cluster,
 * and the public overloads only pick the type. StoreWatch wraps the same PING in a function, so
 * its check needs no template. Callbacks own what they use, as they run after their caller has
 * returned.
 */
#include "veltra/examples/web/web-redis/healthz.h"

#include <functional>
#include <utility>

#include "veltra/platform/http/context.h"
#include "veltra/platform/log/log.h"

namespace veltra::examples::web {

namespace {

namespace http = platform::http;

// Answers `c` when `store`'s PING calls back, on the store's thread.
template <typename Store>
void AnswerPing(http::Context& c, Store& store) {
  // Defer lets the handler return while the request stays open. The callback therefore answers
  // through `done` and must not touch `c`; it is mutable because completing moves from `done`.
  store.PingAsync([done = c.Defer()](base::Status st) mutable {
    if (st) {
      done.GetContext().JSON(200, {{"status", "ok"}});
    } else {
      done.GetContext().JSON(503, {{"error", "storage unavailable"}});
    }
    std::move(done).Complete();
  });
}

template <typename Store>
void RegisterPing(http::RouterGroup& r, std::shared_ptr<Store> store) {
  r.GET("/healthz", [store = std::move(store)](http::Context& c) { AnswerPing(c, *store); });
}

template <typename Store>
void RegisterBoth(http::RouterGroup& r, std::shared_ptr<Store> store,
                  std::shared_ptr<const std::atomic<bool>> draining) {
  r.GET("/livez", [](http::Context& c) { c.JSON(200, {{"status", "ok"}}); });
  r.GET("/readyz", [store = std::move(store), draining = std::move(draining)](http::Context& c) {
    // Checked before the PING, so a draining instance answers at once even if the store hangs.
    // Relaxed order is enough, as the flag guards no other data.
    if (draining->load(std::memory_order_relaxed)) {
      return c.JSON(503, {{"error", "draining"}});
    }
    AnswerPing(c, *store);
  });
}

}  // namespace

void RegisterHealthz(http::RouterGroup& r, std::shared_ptr<storage::redis::Storage> store) {
  RegisterPing(r, std::move(store));
}

void RegisterHealthz(http::RouterGroup& r, std::shared_ptr<storage::redis::Cluster> store) {
  RegisterPing(r, std::move(store));
}

void RegisterProbes(http::RouterGroup& r, std::shared_ptr<storage::redis::Storage> store,
                    std::shared_ptr<const std::atomic<bool>> draining) {
  RegisterBoth(r, std::move(store), std::move(draining));
}

void RegisterProbes(http::RouterGroup& r, std::shared_ptr<storage::redis::Cluster> store,
                    std::shared_ptr<const std::atomic<bool>> draining) {
  RegisterBoth(r, std::move(store), std::move(draining));
}

// Shared with the PING's callback, which may run after the watch is gone.
struct StoreWatch::State {
  std::function<void(std::move_only_function<void(base::Status)>)> Ping;
  std::atomic<bool> InFlight{false};
  bool Up = true;  // only the callback of the one PING in flight touches it

  // Logs changes only: with Up true at first, the answers fail, fail, ok give one warning,
  // nothing, then one info line.
  void Answered(const base::Status& st) {
    if (st && !Up) {
      platform::log::Print(platform::log::Level::kInfo, "[store] reachable again");
    } else if (!st && Up) {
      platform::log::Print(platform::log::Level::kWarn,
                           "[store] unreachable: " + st.error().Text());
    }
    Up = st.has_value();
    // Must stay last: once it is cleared, a new PING may start, and its callback reads Up. The
    // release pairs with the exchange in Check.
    InFlight.store(false, std::memory_order_release);
  }
};

StoreWatch::StoreWatch(std::shared_ptr<storage::redis::Storage> store)
    : state_(std::make_shared<State>()) {
  state_->Ping = [store = std::move(store)](std::move_only_function<void(base::Status)> done) {
    store->PingAsync(std::move(done));
  };
}

StoreWatch::StoreWatch(std::shared_ptr<storage::redis::Cluster> store)
    : state_(std::make_shared<State>()) {
  state_->Ping = [store = std::move(store)](std::move_only_function<void(base::Status)> done) {
    store->PingAsync(std::move(done));
  };
}

void StoreWatch::Check() {
  // Claims the one PING slot in a single step, so of two simultaneous calls one returns. A skipped
  // check is dropped, not queued.
  if (state_->InFlight.exchange(true, std::memory_order_acq_rel)) return;
  state_->Ping([state = state_](base::Status st) { state->Answered(st); });
}

}  // namespace veltra::examples::web
