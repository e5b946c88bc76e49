// Commands and replies as the Redis store's connections carry them.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_REPLY_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_REPLY_H_

#include <hiredis/hiredis.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"

namespace veltra::storage::redis::internal {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
// One reply, as hiredis's reader builds it.
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// One command: its name and arguments, any bytes.
using Command = std::span<const std::string_view>;

// The replies of one submission, in the order of its commands, or the
// reason there are none ("storage unavailable: <cause>").
using Outcome = base::Result<std::span<const Reply>>;
using Done = std::move_only_function<void(Outcome)>;

// Appends `command` to `out` in RESP (an array of bulk strings), so that
// every argument is binary-safe.
void AppendCommand(std::string& out, Command command);

// The replies of one submission; the first few without a heap allocation.
class ReplyList {
 public:
  void Add(Reply r);
  std::span<const Reply> View() const;
  void Clear();

 private:
  static constexpr size_t kInline = 2;
  std::array<Reply, kInline> inline_;
  std::vector<Reply> more_;
  size_t size_ = 0;
};

// The text of an error reply, or of the reply's kind for an unexpected one.
std::string ReplyText(const redisReply& r);

// "storage unavailable: <cause>".
base::Error Unavailable(std::string cause);

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_REPLY_H_
