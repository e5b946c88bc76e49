// What serves a Context while it is deferred (Context::Defer): a connection's
// protocol, or Engine::Serve waiting in process.
#ifndef VELTRA_PLATFORM_HTTP_INTERNAL_DEFERRAL_HOST_H_
#define VELTRA_PLATFORM_HTTP_INTERNAL_DEFERRAL_HOST_H_

#include <atomic>
#include <cstdint>
#include <memory>

namespace veltra::platform::http::internal {

class DeferralHost {
 public:
  virtual ~DeferralHost() = default;

  // A share of the host, which keeps the Context alive.
  virtual std::shared_ptr<DeferralHost> Share() = 0;

  // A Completion of the hosted request was handed out.
  void Deferred() { outstanding_.fetch_add(1, std::memory_order_relaxed); }

  // A Completion completed; the last one calls resumable, on the thread that
  // completed it.
  void Completed() {
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) resumable();
  }

  // True while a Completion handed out has not completed. Once false, what
  // the holders wrote to the Context is visible to the caller.
  bool Outstanding() const { return outstanding_.load(std::memory_order_acquire) != 0; }

 protected:
  // The last Completion of the request completed.
  virtual void resumable() = 0;

 private:
  std::atomic<uint32_t> outstanding_{0};
};

}  // namespace veltra::platform::http::internal

#endif  // VELTRA_PLATFORM_HTTP_INTERNAL_DEFERRAL_HOST_H_
