// A mutex, its scoped lock and a condition variable, annotated for clang's
// thread-safety analysis (-Wthread-safety).
//
// std::mutex carries no annotations, so members guarded by one cannot be
// checked. `Mutex` is a std::mutex that the analysis knows as a capability:
// a member declared `VELTRA_GUARDED_BY(mu_)` may then be touched only where
// the compiler can see `mu_` held, and a function declared
// `VELTRA_EXCLUSIVE_LOCKS_REQUIRED(mu_)` only called with it held.
//
//   mutable base::Mutex mu_;
//   int count_ VELTRA_GUARDED_BY(mu_) = 0;
//   ...
//   base::MutexLock lock(&mu_);
//   ++count_;
//
// The analysis does not follow a lambda into the caller's locks: wait in a
// loop (`while (!ready_) cv_.Wait(&mu_);`) rather than with a predicate.
#ifndef VELTRA_BASE_MUTEX_H_
#define VELTRA_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "veltra/base/thread_annotations.h"

namespace veltra::base {

class VELTRA_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() VELTRA_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() VELTRA_UNLOCK_FUNCTION() { mu_.unlock(); }
  bool TryLock() VELTRA_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds this mutex; checks nothing.
  void AssertHeld() const VELTRA_ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a `Mutex` from construction to destruction.
class VELTRA_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) VELTRA_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() VELTRA_UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A std::condition_variable waited on with a `Mutex` the caller holds.
// Wake-ups may be spurious: wait in a loop over the condition.
class CondVar {
 public:
  // Releases `mu`, waits for a signal and takes `mu` again.
  void Wait(Mutex* mu) VELTRA_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // As Wait, for at most until `deadline`; false when the time ran out.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> deadline)
      VELTRA_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const bool signalled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }

  void Signal() noexcept { cv_.notify_one(); }
  void SignalAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace veltra::base

#endif  // VELTRA_BASE_MUTEX_H_
