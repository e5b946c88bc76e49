// A reader-writer lock that lets a waiting writer go first.
//
// glibc's default rwlock (behind std::shared_mutex) prefers readers: a steady
// stream of shared lockers can keep a writer waiting for ever. `RwMutex`
// uses the writer-preferring pthread kind instead, so once a writer waits,
// readers that arrive after it wait behind it.
//
// Meets the SharedMutex requirements: use it with std::unique_lock and
// std::shared_lock.
#ifndef VELTRA_BASE_RW_MUTEX_H_
#define VELTRA_BASE_RW_MUTEX_H_

#include <pthread.h>

namespace veltra::base {

class RwMutex {
 public:
  RwMutex();
  ~RwMutex();
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace veltra::base

#endif  // VELTRA_BASE_RW_MUTEX_H_
