// The index script of the Redis store, shared by IndexAdd, IndexRenew and
// the kIndexAdd writes of a batch.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_INDEX_PUT_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_INDEX_PUT_H_

#include <array>
#include <cstdint>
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

  Command command() const { return Command(args_.data(), args_.size()); }

 private:
  std::string second_;
  std::string last_;
  std::array<std::string_view, 8> args_;
};

// What the script answered: whether it wrote.
base::Result<bool> IndexPutReply(const redisReply& r);

// Whether `r` is the refusal of an EVALSHA whose script the server does not
// hold (after a restart or SCRIPT FLUSH).
bool IsNoScript(const redisReply& r);

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_INDEX_PUT_H_
