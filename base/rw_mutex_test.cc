#include "veltra/base/rw_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace veltra::base {
namespace {

using Clock = std::chrono::steady_clock;

// Readers hold the lock in overlapping turns, so that at every moment some
// reader holds it. Answers how long a writer that arrives meanwhile waits,
// giving up after `limit`.
template <typename Lock>
Clock::duration WriterWait(Clock::duration limit) {
  Lock lock;
  std::atomic<bool> stop{false};
  std::atomic<int> holding{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock guard(lock);
        holding.fetch_add(1);
        auto until = Clock::now() + std::chrono::microseconds(500);
        while (Clock::now() < until && !stop.load()) {
        }
        holding.fetch_sub(1);
      }
    });
  }
  while (holding.load() == 0) std::this_thread::yield();

  std::atomic<bool> got{false};
  auto start = Clock::now();
  std::thread writer([&] {
    std::unique_lock guard(lock);
    got.store(true);
  });
  while (!got.load() && Clock::now() - start < limit) std::this_thread::yield();
  auto waited = Clock::now() - start;
  stop.store(true);
  for (auto& t : readers) t.join();
  writer.join();
  return waited;
}

TEST(RwMutex, WaitingWriterIsNotStarvedByAStreamOfReaders) {
  auto limit = std::chrono::seconds(10);
  EXPECT_LT(WriterWait<RwMutex>(limit), limit);
}

// Shows why RwMutex exists: glibc's default lock keeps the writer waiting for
// as long as readers keep coming. Run by hand; it takes the whole limit.
TEST(RwMutex, DISABLED_StdSharedMutexStarvesTheWriter) {
  auto limit = std::chrono::seconds(3);
  EXPECT_GE(WriterWait<std::shared_mutex>(limit), limit);
}

// Takes the lock twice over on purpose, which the analysis would refuse.
void ReadersShareWritersExclude() VELTRA_NO_THREAD_SAFETY_ANALYSIS {
  RwMutex m;
  m.lock_shared();
  EXPECT_TRUE(m.try_lock_shared());
  EXPECT_FALSE(m.try_lock());
  m.unlock_shared();
  m.unlock_shared();
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock_shared());
  m.unlock();
}

TEST(RwMutex, ReadersShareWritersExclude) { ReadersShareWritersExclude(); }

// Whether the lock could be taken at once (it is let go again).
bool CanWrite(RwMutex& m) VELTRA_NO_THREAD_SAFETY_ANALYSIS {
  if (!m.try_lock()) return false;
  m.unlock();
  return true;
}
bool CanRead(RwMutex& m) VELTRA_NO_THREAD_SAFETY_ANALYSIS {
  if (!m.try_lock_shared()) return false;
  m.unlock_shared();
  return true;
}

TEST(RwMutex, ScopedLocksHoldForTheirScope) {
  RwMutex m;
  {
    ReaderLock r(&m);
    EXPECT_TRUE(CanRead(m));
    EXPECT_FALSE(CanWrite(m));
  }
  {
    WriterLock w(&m);
    EXPECT_FALSE(CanRead(m));
    EXPECT_FALSE(CanWrite(m));
  }
  EXPECT_TRUE(CanWrite(m));
}

}  // namespace
}  // namespace veltra::base
