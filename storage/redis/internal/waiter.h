// One answer made on a store's I/O thread and waited for on the calling
// thread: the synchronous operations are built on the asynchronous ones
// with it.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_WAITER_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_WAITER_H_

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace veltra::storage::redis::internal {

template <typename R>
class Waiter {
 public:
  // Hands over the answer; called once.
  void Set(R r) {
    std::lock_guard l(mu_);
    result_.emplace(std::move(r));
    cv_.notify_one();
  }
  // Blocks until Set has run, then gives its answer.
  R Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<R> result_;
};

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_WAITER_H_
