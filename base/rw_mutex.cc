/*
 * Implements the lock over a pthread rwlock: setup and the blocking acquires throw
 * std::system_error on failure, while the try forms return false.
 */
#include "veltra/base/rw_mutex.h"

#include <system_error>

namespace veltra::base {
namespace {

// pthread functions return the error number rather than setting errno, so `rc` goes straight into
// the exception.
void Check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

RwMutex::RwMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  // glibc honours writer preference only for this nonrecursive kind; a thread already holding the
  // lock shared must not call lock_shared() again, or it can deadlock behind a waiting writer.
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
  Check(pthread_rwlock_init(&rw_, &attr), "pthread_rwlock_init");
  pthread_rwlockattr_destroy(&attr);
}

RwMutex::~RwMutex() { pthread_rwlock_destroy(&rw_); }

void RwMutex::lock() { Check(pthread_rwlock_wrlock(&rw_), "pthread_rwlock_wrlock"); }

bool RwMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }

void RwMutex::unlock() { pthread_rwlock_unlock(&rw_); }

void RwMutex::lock_shared() { Check(pthread_rwlock_rdlock(&rw_), "pthread_rwlock_rdlock"); }

bool RwMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }

void RwMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace veltra::base
