// A reader-writer lock that lets a waiting writer go first.
//
// glibc's default rwlock (behind std::shared_mutex) prefers readers: a steady
// stream of shared lockers can keep a writer waiting for ever. `RwMutex`
// uses the writer-preferring pthread kind instead, so once a writer waits,
// readers that arrive after it wait behind it.
//
// A capability for clang's thread-safety analysis: members it guards are
// declared `VELTRA_GUARDED_BY(mu_)` and locked with `WriterLock` (exclusive)
// or `ReaderLock` (shared), which the analysis follows. It also meets the
// SharedMutex requirements (hence the standard's lower-case names), so
// std::unique_lock and std::shared_lock work too, unchecked.
#ifndef VELTRA_BASE_RW_MUTEX_H_
#define VELTRA_BASE_RW_MUTEX_H_

#include <pthread.h>

#include "veltra/base/thread_annotations.h"

namespace veltra::base {

class VELTRA_LOCKABLE RwMutex {
 public:
  RwMutex();
  ~RwMutex();
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  void lock() VELTRA_EXCLUSIVE_LOCK_FUNCTION();
  bool try_lock() VELTRA_EXCLUSIVE_TRYLOCK_FUNCTION(true);
  void unlock() VELTRA_UNLOCK_FUNCTION();

  void lock_shared() VELTRA_SHARED_LOCK_FUNCTION();
  bool try_lock_shared() VELTRA_SHARED_TRYLOCK_FUNCTION(true);
  void unlock_shared() VELTRA_UNLOCK_FUNCTION();

 private:
  pthread_rwlock_t rw_;
};

// Holds an `RwMutex` exclusively from construction to destruction.
class VELTRA_SCOPED_LOCKABLE WriterLock {
 public:
  explicit WriterLock(RwMutex* mu) VELTRA_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->lock(); }
  ~WriterLock() VELTRA_UNLOCK_FUNCTION() { mu_->unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  RwMutex* const mu_;
};

// Holds an `RwMutex` shared from construction to destruction.
class VELTRA_SCOPED_LOCKABLE ReaderLock {
 public:
  explicit ReaderLock(RwMutex* mu) VELTRA_SHARED_LOCK_FUNCTION(mu) : mu_(mu) { mu_->lock_shared(); }
  ~ReaderLock() VELTRA_UNLOCK_FUNCTION() { mu_->unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RwMutex* const mu_;
};

}  // namespace veltra::base

#endif  // VELTRA_BASE_RW_MUTEX_H_
