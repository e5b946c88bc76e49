// The index script of the Redis store, shared by IndexAdd, IndexRenew and
// the kIndexAdd writes of a batch.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_INDEX_PUT_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_INDEX_PUT_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "veltra/base/error.h"
#include "veltra/core/adapter/storage.h"
#include "veltra/storage/redis/internal/reply.h"

namespace veltra::storage::redis::internal {

// The text of the script, for EVAL and SCRIPT LOAD.
std::string_view IndexPutScript();

// One run of the script for `member` of index `key`: EVALSHA when `sha` is
// the script's SHA1, EVAL with the script's text when it is empty.
class IndexPut {
 public:
  IndexPut(std::string_view key, std::string_view member, core::adapter::Duration expiration,
           int64_t nowNanos, bool onlyIfPresent, std::string_view sha);
  IndexPut(const IndexPut&) = delete;
  IndexPut& operator=(const IndexPut&) = delete;

  Command AsCommand() const { return Command(args_.data(), args_.size()); }

 private:
  std::string second_;
  std::string last_;
  std::array<std::string_view, 8> args_;
};

// The expiry of an index key whose last member never expires, in Unix ms:
// the end of year 9999. Such a key is never left without expiry, so that
// NX below never takes it for a new one.
inline constexpr std::string_view kIndexNeverMillis = "253402300800000";

// The index add of a login's batch without a script, for Redis 7 and later:
//   MULTI
//   ZREMRANGEBYSCORE key -inf (<current second>   expired members go
//   ZADD key <last live second, or inf> member
//   PEXPIREAT key <ms> NX                          a key new to its expiry
//   PEXPIREAT key <ms> GT                          or a later one
//   ZCARD key                                      the members now
//   EXEC
// The key thus expires with its last member, as with the script; the
// transaction keeps the group whole on a connection that fails half way,
// and the server spends about half the time on it that the script takes.
class IndexAddGroup {
 public:
  static constexpr size_t kMaxCommands = 7;

  IndexAddGroup(std::string_view key, std::string_view member, core::adapter::Duration expiration,
                int64_t nowNanos);
  IndexAddGroup(const IndexAddGroup&) = delete;
  IndexAddGroup& operator=(const IndexAddGroup&) = delete;

  // The group's commands, in order.
  std::span<const Command> Commands() const { return {commands_.data(), count_}; }

 private:
  std::string minimum_;  // "(<current second>"
  std::string last_;     // the member's score
  std::string at_;       // the key's expiry, Unix ms
  std::array<std::string_view, 4> trim_;
  std::array<std::string_view, 4> add_;
  std::array<std::string_view, 4> expireNew_;
  std::array<std::string_view, 4> expireLater_;
  std::array<std::string_view, 2> card_;
  std::array<Command, kMaxCommands> commands_;
  size_t count_ = 0;
};

// What the group's replies (`replies`, one per command) say. The first
// refusal the server gave (at queueing or in the transaction) is the error;
// `*old` is set when the server does not know the group's commands (a Redis
// before 7: nothing of the group ran). On success `*members`, when given,
// gets the index's member count.
base::Status IndexAddGroupReply(std::span<const Reply> replies, bool* old,
                                size_t* members = nullptr);

// What the script answered: whether it wrote; `*members`, when given, gets
// the index's member count after a write.
base::Result<bool> IndexPutReply(const redisReply& r, size_t* members);

// Whether `r` is the refusal of an EVALSHA whose script the server does not
// hold (after a restart or SCRIPT FLUSH).
bool IsNoScript(const redisReply& r);

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_INDEX_PUT_H_
