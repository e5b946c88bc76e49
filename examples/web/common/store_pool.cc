#include "veltra/examples/web/common/store_pool.h"

#include <string>
#include <string_view>
#include <utility>

#include "veltra/platform/http/context.h"
#include "veltra/platform/http/middleware.h"

namespace veltra::examples::web {

namespace http = platform::http;

bool AdmissionLimit::Enter() {
  if (inFlight_.fetch_add(1, std::memory_order_relaxed) < bound_) return true;
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

namespace {
std::atomic<uint64_t> busyAnswers{0};
}  // namespace

void AnswerBusy(http::Context& c) {
  busyAnswers.fetch_add(1, std::memory_order_relaxed);
  c.JSON(503, {{"error", "server busy"}});
  c.Abort();
}

uint64_t BusyAnswers() { return busyAnswers.load(std::memory_order_relaxed); }

StorePool::StorePool(size_t threads, size_t queue)
    : admitted_(threads + queue),
      recovery_(http::Recovery()),
      // Room for every admitted request, so that a submission is never
      // refused for want of it.
      executor_(threads, threads + queue) {}

StorePool::~StorePool() { Stop(); }

http::Handler StorePool::Middleware() {
  return [self = shared_from_this()](http::Context& c) { self->admit(c); };
}

bool StorePool::enter() {
  if (stopped_.load(std::memory_order_acquire)) return false;
  return admitted_.Enter();
}

void StorePool::admit(http::Context& c) {
  if (!enter()) return AnswerBusy(c);
  auto run = [this, done = c.Defer()](std::string_view) mutable {
    recovery_(done.GetContext());  // the rest of the chain, exceptions caught
    // Counted out before the answer goes, so that a client that has its
    // answer finds the room it held free again.
    admitted_.Leave();
    std::move(done).Complete();
  };
  // A key of its own, so that no request is coalesced with another.
  const std::string key = std::to_string(next_.fetch_add(1, std::memory_order_relaxed));
  if (executor_.Submit(key, std::move(run)) != base::Executor::Submitted::kQueued) {
    // Stopping: the dropped Completion answers 500.
    admitted_.Leave();
  }
}

void StorePool::Stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  executor_.Drain();
  executor_.Stop();
}

std::shared_ptr<StorePool> NewStorePool(size_t threads, size_t queue) {
  return std::make_shared<StorePool>(threads, queue);
}

}  // namespace veltra::examples::web
