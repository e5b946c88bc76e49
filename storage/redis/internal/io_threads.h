// A fixed set of I/O threads, each running an io_context of its own, on
// which the store's connections do their work. A single server's store has
// a set of its own, one thread per connection; a cluster store shares one
// set between all its nodes, each node keeping one connection on every
// thread, so that what one caller sends to several masters is written, and
// answered, on one thread.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_IO_THREADS_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_IO_THREADS_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace veltra::storage::redis::internal {

class IoThreads {
 public:
  // Starts `count` threads (at least one).
  explicit IoThreads(size_t count);
  // Lets each thread run what its io_context still holds (the last
  // handlers of connections already closed), then joins them. Must not run
  // on one of them.
  ~IoThreads();

  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  size_t size() const { return threads_.size(); }
  boost::asio::io_context& At(size_t index) { return threads_[index]->Context; }

  // The index of the calling thread in the set it belongs to, or kNone when
  // it is no store I/O thread.
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static size_t CurrentIndex();
  // The io_context the calling thread runs, or null.
  static const boost::asio::io_context* CurrentContext();

 private:
  struct Thread {
    Thread() : Context(1), Guard(boost::asio::make_work_guard(Context)) {}
    boost::asio::io_context Context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Guard;
    std::thread Runner;
  };
  static void run(Thread& t, size_t index);

  std::vector<std::unique_ptr<Thread>> threads_;
};

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_IO_THREADS_H_
