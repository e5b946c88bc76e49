// The connection pool under the Redis store. Hands out one connection at a
// time to one caller; safe for use from any number of threads.
#ifndef VELTRA_STORAGE_REDIS_POOL_H_
#define VELTRA_STORAGE_REDIS_POOL_H_

#include <hiredis/hiredis.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/storage/redis/redis.h"

namespace veltra::storage::redis {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// The text of an error reply, or of the reply's kind for an unexpected one.
std::string ReplyText(const redisReply& r);

// "storage unavailable: <cause>".
base::Error Unavailable(std::string cause);

class Pool {
 public:
  class Lease;

  // Connects lazily: no connection is opened before the first `Acquire`.
  // Every lease must end before the pool is destroyed.
  explicit Pool(Options options);
  ~Pool();

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, or a new one when fewer than `pool_size` are open;
  // otherwise waits for one to be released. Fails with "storage unavailable:
  // <cause>" when a new connection cannot be made (or its AUTH or SELECT is
  // refused), or when none is released in time.
  base::Result<Lease> Acquire();

  // For tests: the number of connections open (idle and leased). The store
  // never calls it.
  size_t open() const;

 private:
  base::Result<redisContext*> Connect() const;
  void Release(redisContext* c, bool broken);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<redisContext*> idle_;  // guarded by mu_
  size_t open_ = 0;                  // guarded by mu_; idle and leased
};

// One connection, owned by one caller until the lease ends.
class Pool::Lease {
 public:
  Lease(Lease&& other) noexcept : pool_(other.pool_), c_(other.c_), broken_(other.broken_) {
    other.c_ = nullptr;
  }
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  // Sends one command and reads its reply. An error reply is returned as a
  // reply (the connection stays good). A failure of the connection itself
  // (I/O error, timeout, closed by the server) marks the lease broken, so the
  // connection is closed when the lease ends, and fails with "storage
  // unavailable: <cause>".
  base::Result<Reply> Command(std::span<const std::string_view> args);

  // Sends several commands in one round trip and reads their replies, in
  // order. Fails as `Command` does.
  base::Result<std::vector<Reply>> Pipeline(
      std::span<const std::span<const std::string_view>> commands);

 private:
  friend class Pool;
  Lease(Pool* pool, redisContext* c) : pool_(pool), c_(c) {}
  base::Error Broken();

  Pool* pool_;
  redisContext* c_;
  bool broken_ = false;
};

}  // namespace veltra::storage::redis

#endif  // VELTRA_STORAGE_REDIS_POOL_H_
