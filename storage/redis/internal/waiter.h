// One answer made on a store's I/O thread and waited for on the calling
// thread: the synchronous operations are built on the asynchronous ones
// with it.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_WAITER_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_WAITER_H_

#include <optional>
#include <utility>

#include "veltra/base/mutex.h"

namespace veltra::storage::redis::internal {

template <typename R>
class Waiter {
 public:
  // Hands over the answer; called once.
  void Set(R r) {
    base::MutexLock l(&mu_);
    result_.emplace(std::move(r));
    cv_.Signal();
  }
  // Blocks until Set has run, then gives its answer.
  R Wait() {
    base::MutexLock l(&mu_);
    while (!result_.has_value()) cv_.Wait(&mu_);
    return std::move(*result_);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<R> result_ VELTRA_GUARDED_BY(mu_);
};

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_WAITER_H_
