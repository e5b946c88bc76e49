// The bounded queue between the loggers and the one writer thread
// (see log.h). Not API: use log.h.
#ifndef VELTRA_PLATFORM_LOG_INTERNAL_QUEUE_H_
#define VELTRA_PLATFORM_LOG_INTERNAL_QUEUE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

  // The writer thread: takes what is queued, writes it without the lock,
  // then, when the queue is empty, the drop notices.
  void run();
  // Writes `taken`; called by the writer thread without the lock.
  void writeOut(std::vector<Chunk>& taken);

  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable work_;                   // the writer waits here
  std::condition_variable written_;                // Flush waits here
  std::deque<Chunk> queued_;                       // guarded by mu_
  size_t queuedBytes_ = 0;                         // guarded by mu_: queued or being written
  uint64_t pushed_ = 0;                            // guarded by mu_: hand-overs accepted
  uint64_t done_ = 0;                              // guarded by mu_: hand-overs written
  std::vector<std::pair<int, uint64_t>> dropped_;  // guarded by mu_: per fd, not yet told
  std::vector<std::string> spare_;                 // guarded by mu_: buffers to reuse
  bool writerRunning_ = false;                     // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
  std::thread writer_;
  std::atomic<uint64_t> droppedTotal_{0};
};

}  // namespace veltra::platform::log::internal

#endif  // VELTRA_PLATFORM_LOG_INTERNAL_QUEUE_H_
