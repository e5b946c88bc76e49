#include "veltra/base/executor.h"

#include <algorithm>
#include <utility>

namespace veltra::base {

Executor::Executor(size_t threads, size_t maxPending)
    : threads_(std::max<size_t>(1, threads)), maxPending_(std::max<size_t>(1, maxPending)) {
  workers_.reserve(threads_);
  for (size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { work(); });
}

Executor::~Executor() { Stop(); }

Executor::Submitted Executor::Submit(std::string_view key, KeyedTask task) {
  bool wake;
  {
    MutexLock lock(&mu_);
    if (stopping_) return Submitted::kStopped;
    if (waitingKeys_.contains(key)) {
      ++stats_.Coalesced;
      return Submitted::kCoalesced;
    }
    if (queue_.size() >= maxPending_) {
      ++stats_.Full;
      return Submitted::kFull;
    }
    ++stats_.Queued;
    Entry& e = queue_.emplace_back(Entry{std::string(key), std::move(task)});
    waitingKeys_.insert(e.Key);
    // A worker between tasks looks at the queue before it sleeps, so wake a
    // sleeping one only when the queue holds more than those will take next.
    // (A running worker does not count: its task may take long.) Under load,
    // with every worker busy, no submission pays for a wake-up.
    wake = sleeping_ > 0 && queue_.size() > threads_ - sleeping_ - running_;
  }
  if (wake) workCv_.Signal();
  return Submitted::kQueued;
}

void Executor::work() {
  mu_.Lock();
  for (;;) {
    while (!stopping_ && queue_.empty()) {
      ++sleeping_;
      workCv_.Wait(&mu_);
      --sleeping_;
    }
    if (stopping_) break;
    // The key leaves the waiting set before the entry moves: the set views
    // the entry's own string.
    waitingKeys_.erase(queue_.front().Key);
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    mu_.Unlock();
    e.Task(e.Key);
    e = Entry{};  // release what the task holds before reporting idle
    mu_.Lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idleCv_.SignalAll();
  }
  mu_.Unlock();
}

void Executor::Drain() {
  MutexLock lock(&mu_);
  while (!stopping_ && !(queue_.empty() && running_ == 0)) idleCv_.Wait(&mu_);
}

bool Executor::Drain(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(&mu_);
  while (!stopping_ && !(queue_.empty() && running_ == 0)) {
    if (!idleCv_.WaitUntil(&mu_, deadline)) return stopping_ || (queue_.empty() && running_ == 0);
  }
  return true;
}

void Executor::Stop() {
  std::deque<Entry> dropped;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    waitingKeys_.clear();
    dropped.swap(queue_);
  }
  workCv_.SignalAll();
  idleCv_.SignalAll();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  // The dropped tasks are destroyed here, outside the lock.
}

size_t Executor::Pending() const {
  MutexLock lock(&mu_);
  return queue_.size();
}

Executor::Stats Executor::GetStats() const {
  MutexLock lock(&mu_);
  return stats_;
}

}  // namespace veltra::base
