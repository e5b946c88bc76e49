// The bounded queue between the loggers and the one writer thread
// (see log.h). Not API: use log.h.
#ifndef VELTRA_PLATFORM_LOG_INTERNAL_QUEUE_H_
#define VELTRA_PLATFORM_LOG_INTERNAL_QUEUE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "veltra/base/mutex.h"

namespace veltra::platform::log::internal {

class Queue {
 public:
  // The process's queue. Never destroyed (its writer thread may still be
  // writing when static objects go), and made afresh in a forked child.
  static Queue& Get();

  // Queues whole lines for `fd`, or drops and counts them when the queue
  // holds `capacity` bytes already.
  void Push(int fd, std::string_view text);

  // Waits until everything pushed before the call is written, at most
  // `timeout`.
  bool Flush(std::chrono::milliseconds timeout);

  uint64_t Dropped() const { return droppedTotal_.load(std::memory_order_relaxed); }

  explicit Queue(size_t capacity);
  // Stops the writer once it has written what is queued (waits for it).
  ~Queue();

 private:
  struct Chunk {
    int Fd;
    std::string Text;
  };

  // Push under the lock; true when the writer must be woken.
  bool pushLocked(int fd, std::string_view text) VELTRA_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The writer thread: takes what is queued, writes it without the lock,
  // then, when the queue is empty, the drop notices.
  void run();
  // Writes `taken`; called by the writer thread without the lock.
  void writeOut(std::vector<Chunk>& taken);

  // The fork handlers hold mu_ across the fork, which the analysis cannot
  // follow from one handler to the next.
  static void beforeFork() VELTRA_NO_THREAD_SAFETY_ANALYSIS;
  static void afterForkInParent() VELTRA_NO_THREAD_SAFETY_ANALYSIS;
  static void afterForkInChild();

  const size_t capacity_;
  base::Mutex mu_;
  base::CondVar work_;     // the writer waits here
  base::CondVar written_;  // Flush waits here
  std::deque<Chunk> queued_ VELTRA_GUARDED_BY(mu_);
  size_t queuedBytes_ VELTRA_GUARDED_BY(mu_) = 0;  // queued or being written
  uint64_t pushed_ VELTRA_GUARDED_BY(mu_) = 0;     // hand-overs accepted
  uint64_t done_ VELTRA_GUARDED_BY(mu_) = 0;       // hand-overs written
  // Per fd, the lines dropped and not yet told.
  std::vector<std::pair<int, uint64_t>> dropped_ VELTRA_GUARDED_BY(mu_);
  std::vector<std::string> spare_ VELTRA_GUARDED_BY(mu_);  // buffers to reuse
  bool writerRunning_ VELTRA_GUARDED_BY(mu_) = false;
  bool stopping_ VELTRA_GUARDED_BY(mu_) = false;
  int flushing_ VELTRA_GUARDED_BY(mu_) = 0;  // callers of Flush waiting
  std::thread writer_;
  std::atomic<uint64_t> droppedTotal_{0};
};

}  // namespace veltra::platform::log::internal

#endif  // VELTRA_PLATFORM_LOG_INTERNAL_QUEUE_H_
