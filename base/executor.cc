#include "veltra/base/executor.h"

#include <algorithm>
#include <utility>

namespace veltra::base {

Executor::Executor(size_t threads, size_t max_pending)
    : threads_(std::max<size_t>(1, threads)), max_pending_(std::max<size_t>(1, max_pending)) {
  workers_.reserve(threads_);
  for (size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
}

Executor::~Executor() { Stop(); }

Executor::Submitted Executor::Submit(Task task) {
  return Push({}, false, [t = std::move(task)](std::string_view) mutable { t(); });
}

Executor::Submitted Executor::Submit(std::string_view key, KeyedTask task) {
  return Push(key, true, std::move(task));
}

Executor::Submitted Executor::Push(std::string_view key, bool keyed, KeyedTask task) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Submitted::kStopped;
    if (keyed && waiting_keys_.contains(key)) {
      ++stats_.coalesced;
      return Submitted::kCoalesced;
    }
    if (queue_.size() >= max_pending_) {
      ++stats_.full;
      return Submitted::kFull;
    }
    ++stats_.queued;
    Entry& e = queue_.emplace_back(Entry{std::string(key), keyed, std::move(task)});
    if (keyed) waiting_keys_.insert(e.key);
    // A worker between tasks looks at the queue before it sleeps, so wake a
    // sleeping one only when the queue holds more than those will take next.
    // (A running worker does not count: its task may take long.) Under load,
    // with every worker busy, no submission pays for a wake-up.
    wake = sleeping_ > 0 && queue_.size() > threads_ - sleeping_ - running_;
  }
  if (wake) work_cv_.notify_one();
  return Submitted::kQueued;
}

void Executor::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) {
      ++sleeping_;
      work_cv_.wait(lock);
      --sleeping_;
    }
    if (stopping_) return;
    // The key leaves the waiting set before the entry moves: the set views
    // the entry's own string.
    if (queue_.front().keyed) waiting_keys_.erase(queue_.front().key);
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    e.task(e.key);
    e = Entry{};  // release what the task holds before reporting idle
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

void Executor::Drain() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return stopping_ || (queue_.empty() && running_ == 0); });
}

bool Executor::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, limit,
                           [this] { return stopping_ || (queue_.empty() && running_ == 0); });
}

void Executor::Stop() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    waiting_keys_.clear();
    dropped.swap(queue_);
  }
  work_cv_.notify_all();
  idle_cv_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  // The dropped tasks are destroyed here, outside the lock.
}

size_t Executor::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

Executor::Stats Executor::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace veltra::base
