// A fixed pool of worker threads running queued tasks in FIFO order.
//
// The queue is bounded: a submission that finds it full is refused, never
// blocks. Every task has a key, and submissions are coalesced: while a task
// for a key waits in the queue (not yet started), another task for the same
// key is dropped. Once a task has started, its key may be queued again.
//
// A task should not throw: an exception escaping a task ends the process
// (std::terminate), as it would on a thread of its own.
//
// Destruction (or Stop) drops the tasks that have not started and waits for
// the running ones; afterwards every submission is refused.
#ifndef VELTRA_BASE_EXECUTOR_H_
#define VELTRA_BASE_EXECUTOR_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "veltra/base/executor_stats.h"
#include "veltra/base/mutex.h"

namespace veltra::base {

class Executor {
 public:
  // A task; it receives its key.
  using KeyedTask = std::move_only_function<void(std::string_view key)>;

  enum class Submitted {
    kQueued,     // will run
    kCoalesced,  // a task for the same key is already waiting; dropped
    kFull,       // the queue holds maxPending tasks; dropped
    kStopped,    // the executor is stopping; dropped
  };

  // Starts `threads` workers (at least one) over a queue of at most
  // `maxPending` waiting tasks (at least one).
  Executor(size_t threads, size_t maxPending);
  ~Executor();

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task` for `key` unless a task for `key` is already waiting.
  Submitted Submit(std::string_view key, KeyedTask task);

  // Waits until the queue is empty and no task runs. Tasks submitted
  // meanwhile are waited for too. Must not be called from a task.
  void Drain();

  // Drain for at most `limit`: true when the executor went idle in time.
  bool Drain(std::chrono::milliseconds limit);

  // Drops the waiting tasks, waits for the running ones and joins the
  // workers. Idempotent; call it from the owner's thread only, never from a
  // task.
  void Stop();

  // The number of tasks waiting (not started).
  size_t Pending() const;

  // What became of the submissions so far.
  using Stats = ExecutorStats;
  Stats GetStats() const;

 private:
  struct Entry {
    std::string Key;
    KeyedTask Task;
  };

  void work();

  const size_t threads_;
  const size_t maxPending_;
  mutable Mutex mu_;
  CondVar workCv_;  // a task was queued, or stopping
  CondVar idleCv_;  // the queue ran empty with nothing running
  // Waiting tasks. Entries never move while queued (a deque keeps its
  // elements in place on push_back and pop_front), so `waitingKeys_` can
  // view their keys.
  std::deque<Entry> queue_ VELTRA_GUARDED_BY(mu_);
  std::unordered_set<std::string_view> waitingKeys_ VELTRA_GUARDED_BY(mu_);
  size_t running_ VELTRA_GUARDED_BY(mu_) = 0;
  Stats stats_ VELTRA_GUARDED_BY(mu_);
  size_t sleeping_ VELTRA_GUARDED_BY(mu_) = 0;  // workers waiting for work
  bool stopping_ VELTRA_GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace veltra::base

#endif  // VELTRA_BASE_EXECUTOR_H_
