// Commands and replies as the Redis store's connections carry them.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_REPLY_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_REPLY_H_

#include <hiredis/hiredis.h>

#include <array>
#include <cstddef>
#include <cstdint>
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
// reason there are none ("storage unavailable: <cause>"). The receiver may
// take replies over (move them out).
using Outcome = base::Result<std::span<Reply>>;
using Done = std::move_only_function<void(Outcome)>;

// Appends `command` to `out` in RESP (an array of bulk strings), so that
// every argument is binary-safe.
void AppendCommand(std::string& out, Command command);
// The length of `command` in RESP, and the same text written at `out`,
// which has room for that many bytes (returns the end): for a buffer of
// the caller's own.
size_t CommandSize(Command command);
char* WriteCommand(char* out, Command command);

// The replies of one submission; the first few without a heap allocation.
class ReplyList {
 public:
  void Add(Reply r);
  std::span<Reply> View();
  void Clear();

 private:
  static constexpr size_t kInline = 2;
  std::array<Reply, kInline> inline_;
  std::vector<Reply> more_;
  size_t size_ = 0;
};

// What a reply says about where its command belongs. A cluster node that
// does not serve the command's slot answers with a redirection, told by the
// error code (the first word) of its error reply: MOVED (the slot has another
// master, for good) or ASK (ask the named node once, behind an ASKING); a
// cluster that serves no command for now answers CLUSTERDOWN.
enum class ReplyKind : uint8_t {
  kAnswer,  // anything else: the command's own answer
  kMoved,
  kAsk,
  kClusterDown,
};
ReplyKind KindOf(const redisReply& r);

// The "host:port" a redirection names (empty for any other reply); a view
// into `r`.
std::string_view RedirectTarget(const redisReply& r);

// The text of an error reply, or of the reply's kind for an unexpected one.
std::string ReplyText(const redisReply& r);

// "storage unavailable: <cause>", of kind kUnavailable.
base::Error Unavailable(std::string cause);

// The error an error reply of the server stands for, its kind read from the
// reply's error code (its first word), which is how Redis tells kinds apart:
// a write refused at `maxmemory` ("OOM ...") is "storage full" (kFull), as
// the in-memory store's refusal beyond its budget; a server that is not
// serving for now (LOADING, READONLY, MASTERDOWN, CLUSTERDOWN, TRYAGAIN,
// BUSY, NOREPLICAS) or that names another node (MOVED, ASK) is
// "redis error: <text>" of kind kUnavailable; any other is "redis error:
// <text>" of kind kInternal.
base::Error ServerError(const redisReply& r);

// "redis error: unexpected <reply kind> to <command>", of kind kInternal.
base::Error Unexpected(std::string_view command, const redisReply& r);

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_REPLY_H_
