#include "veltra/platform/log/internal/queue.h"

#include <limits.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "veltra/platform/log/log.h"

namespace veltra::platform::log::internal {
namespace {

Queue* instance = nullptr;
std::once_flag made;

size_t CountLines(std::string_view text) {
  const size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return n == 0 ? 1 : n;
}

constexpr size_t kSpareBuffers = 16;

// Once the first lines are queued, the writer lets more join them for this
// long, or until this many hand-overs wait, before it writes: a busy
// process wakes it a few hundred times a second instead of once a line, and
// its loggers seldom meet it on the lock.
constexpr std::chrono::milliseconds kGather{2};
constexpr size_t kGatherChunks = 16;

}  // namespace

Queue::Queue(size_t capacity) : capacity_(capacity) {}

Queue::~Queue() {
  {
    base::MutexLock lock(&mu_);
    stopping_ = true;
  }
  work_.Signal();
  if (writer_.joinable()) writer_.join();
}

Queue& Queue::Get() {
  std::call_once(made, [] {
    instance = new Queue(kQueueBytes);
    ::pthread_atfork(&Queue::beforeFork, &Queue::afterForkInParent, &Queue::afterForkInChild);
    // Lines queued before a normal exit still get out, if they can soon.
    std::atexit([] { (void)instance->Flush(std::chrono::seconds(1)); });
  });
  return *instance;
}

void Queue::beforeFork() { instance->mu_.Lock(); }
void Queue::afterForkInParent() { instance->mu_.Unlock(); }

void Queue::afterForkInChild() {
  // The writer thread is the parent's; its lines are the parent's to write.
  Queue& q = *instance;
  q.mu_.AssertHeld();  // taken by beforeFork
  q.queued_.clear();
  q.queuedBytes_ = 0;
  q.done_ = q.pushed_;
  q.dropped_.clear();
  q.writerRunning_ = false;
  q.flushing_ = 0;
  // The handle names a thread that does not exist here: forget it without
  // joining or detaching (a std::thread holds nothing but the id).
  new (&q.writer_) std::thread();
  q.mu_.Unlock();
}

void Queue::Push(int fd, std::string_view text) {
  if (text.empty()) return;
  bool wake = false;
  {
    base::MutexLock lock(&mu_);
    wake = pushLocked(fd, text);
  }
  if (wake) work_.Signal();
}

bool Queue::pushLocked(int fd, std::string_view text) {
  if (queuedBytes_ + text.size() > capacity_) {
    const uint64_t lines = CountLines(text);
    droppedTotal_.fetch_add(lines, std::memory_order_relaxed);
    auto it = std::find_if(dropped_.begin(), dropped_.end(),
                           [fd](const auto& d) { return d.first == fd; });
    if (it == dropped_.end()) {
      dropped_.emplace_back(fd, lines);
    } else {
      it->second += lines;
    }
    return false;
  }
  const bool wasEmpty = queued_.empty();
  bool added = false;  // a hand-over of its own, not appended to the last
  // Small hand-overs for one destination share a buffer, up to what one
  // write(2) to a pipe keeps whole.
  if (!wasEmpty && queued_.back().Fd == fd &&
      queued_.back().Text.size() + text.size() <= PIPE_BUF) {
    queued_.back().Text.append(text);
  } else {
    std::string buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
    buffer.assign(text);
    queued_.push_back(Chunk{fd, std::move(buffer)});
    added = true;
  }
  queuedBytes_ += text.size();
  ++pushed_;
  if (!writerRunning_) {
    writerRunning_ = true;
    writer_ = std::thread([this] { run(); });
    return false;
  }
  // Woken when it waits for a first line, or when enough gathered.
  return wasEmpty || (added && queued_.size() == kGatherChunks);
}

bool Queue::Flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(&mu_);
  const uint64_t target = pushed_;
  if (done_ >= target) return true;
  ++flushing_;  // the writer stops gathering
  work_.Signal();
  bool written = true;
  while (done_ < target) {
    if (!written_.WaitUntil(&mu_, deadline)) {
      written = done_ >= target;
      break;
    }
  }
  --flushing_;
  return written;
}

void Queue::run() {
  std::vector<Chunk> taken;
  base::MutexLock lock(&mu_);
  for (;;) {
    while (queued_.empty() && !stopping_) work_.Wait(&mu_);
    if (queued_.empty()) return;  // stopping, and everything is written
    const auto until = std::chrono::steady_clock::now() + kGather;
    while (!stopping_ && flushing_ == 0 && queued_.size() < kGatherChunks) {
      if (!work_.WaitUntil(&mu_, until)) break;
    }
    const uint64_t through = pushed_;
    while (!queued_.empty()) {
      taken.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    mu_.Unlock();
    writeOut(taken);
    mu_.Lock();
    for (Chunk& c : taken) {
      queuedBytes_ -= c.Text.size();
      if (spare_.size() < kSpareBuffers && c.Text.capacity() <= 2 * PIPE_BUF) {
        c.Text.clear();
        spare_.push_back(std::move(c.Text));
      }
    }
    taken.clear();
    done_ = std::max(done_, through);
    written_.SignalAll();
    if (queued_.empty() && !dropped_.empty()) {
      // Caught up: say what was lost, where it was lost.
      std::vector<std::pair<int, uint64_t>> lost;
      lost.swap(dropped_);
      mu_.Unlock();
      const int64_t now = static_cast<int64_t>(::time(nullptr));
      for (const auto& [fd, count] : lost) WriteAll(fd, DroppedLine(now, count));
      mu_.Lock();
    }
  }
}

void Queue::writeOut(std::vector<Chunk>& taken) {
  for (const Chunk& c : taken) WriteAll(c.Fd, c.Text);
}

}  // namespace veltra::platform::log::internal
