#include "veltra/storage/redis/internal/io_threads.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace veltra::storage::redis::internal {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::microseconds kBusyPoll{50};

thread_local size_t tIndex = IoThreads::kNone;
thread_local const boost::asio::io_context* tContext = nullptr;

}  // namespace

IoThreads::IoThreads(size_t count) {
  count = std::max<size_t>(count, 1);
  threads_.reserve(count);
  for (size_t i = 0; i < count; ++i) threads_.push_back(std::make_unique<Thread>());
  for (size_t i = 0; i < count; ++i) {
    Thread& t = *threads_[i];
    t.Runner = std::thread([&t, i] { run(t, i); });
  }
}

IoThreads::~IoThreads() {
  for (auto& t : threads_) t->Guard.reset();
  for (auto& t : threads_) t->Runner.join();
}

size_t IoThreads::CurrentIndex() { return tIndex; }

const boost::asio::io_context* IoThreads::CurrentContext() { return tContext; }

// Runs the handlers; after the last one, keeps polling for a short while
// before sleeping, so that a busy thread is not put to sleep and woken again
// between one batch and the next. Ends once nothing is left to run and the
// set is being destroyed.
void IoThreads::run(Thread& t, size_t index) {
  tIndex = index;
  tContext = &t.Context;
  pthread_setname_np(pthread_self(), "veltra-redis");
  boost::asio::io_context& ioc = t.Context;
  auto idleSince = Clock::now();
  while (!ioc.stopped()) {
    if (ioc.poll() > 0) {
      idleSince = Clock::now();
      continue;
    }
    if (Clock::now() - idleSince < kBusyPoll) continue;
    ioc.run_one();
    idleSince = Clock::now();
  }
}

}  // namespace veltra::storage::redis::internal
