/*
 * Turns commands into RESP bytes and judges the replies that come back. A command is either
 * appended to a string or written into a buffer sized with `CommandSize`; both give the same
 * bytes. `ReplyList` gathers a submission's replies, `KindOf` picks out cluster redirections, and
 * `ServerError` maps an error reply to an error kind by its first word.
 */
#include "veltra/storage/redis/internal/reply.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "veltra/core/adapter/storage.h"

namespace veltra::storage::redis::internal {
namespace {

void AppendHeader(std::string& out, char kind, size_t n) {
  char buf[24];
  buf[0] = kind;
  // The 24 bytes hold the kind, up to 20 digits of a 64-bit size and the line end, for which the
  // bound keeps two bytes free.
  char* end = std::to_chars(buf + 1, buf + sizeof buf - 2, n).ptr;
  *end++ = '\r';
  *end++ = '\n';
  out.append(buf, end);
}

size_t Digits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

char* WriteHeader(char* out, char kind, size_t n) {
  *out++ = kind;
  out = std::to_chars(out, out + 20, n).ptr;
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

}  // namespace

void AppendCommand(std::string& out, Command command) {
  AppendHeader(out, '*', command.size());
  for (std::string_view arg : command) {
    AppendHeader(out, '$', arg.size());
    out.append(arg);
    out.append("\r\n", 2);
  }
}

size_t CommandSize(Command command) {
  // The 3 are the kind byte and a line end; an argument's 5 are "$" and two line ends. {"GET",
  // "k"} takes 4 + 9 + 7 = 20 bytes. The count must be exact, as `WriteCommand` does not check the
  // room it has.
  size_t n = 3 + Digits(command.size());
  for (std::string_view arg : command) n += 5 + Digits(arg.size()) + arg.size();
  return n;
}

char* WriteCommand(char* out, Command command) {
  out = WriteHeader(out, '*', command.size());
  for (std::string_view arg : command) {
    out = WriteHeader(out, '$', arg.size());
    out = std::copy(arg.begin(), arg.end(), out);
    *out++ = '\r';
    *out++ = '\n';
  }
  return out;
}

void ReplyList::Add(Reply r) {
  if (size_ < kInline) {
    inline_[size_] = std::move(r);
  } else {
    // True on the third reply: the two inline ones move over so that `View` can give one
    // contiguous span. Adding may therefore invalidate an earlier view.
    if (size_ == kInline) {
      more_.reserve(kInline * 4);
      for (Reply& i : inline_) more_.push_back(std::move(i));
    }
    more_.push_back(std::move(r));
  }
  ++size_;
}

std::span<Reply> ReplyList::View() {
  if (size_ <= kInline) return std::span<Reply>(inline_.data(), size_);
  return more_;
}

ReplyKind KindOf(const redisReply& r) {
  // Only error replies count, so a stored string starting with "MOVED " is an ordinary answer.
  if (r.type != REDIS_REPLY_ERROR) return ReplyKind::kAnswer;
  const std::string_view text(r.str, r.len);
  if (text.starts_with("MOVED ")) return ReplyKind::kMoved;
  if (text.starts_with("ASK ")) return ReplyKind::kAsk;
  if (text.starts_with("CLUSTERDOWN")) return ReplyKind::kClusterDown;
  return ReplyKind::kAnswer;
}

std::string_view RedirectTarget(const redisReply& r) {
  const ReplyKind kind = KindOf(r);
  if (kind != ReplyKind::kMoved && kind != ReplyKind::kAsk) return {};
  // "MOVED <slot> <host:port>", "ASK <slot> <host:port>"
  const std::string_view text(r.str, r.len);
  // The target follows the last space: "ASK 12 b:7000" gives "b:7000".
  const size_t space = text.rfind(' ');
  return space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
}

void ReplyList::Clear() {
  for (Reply& r : inline_) r.reset();
  more_.clear();
  size_ = 0;
}

std::string ReplyText(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_ERROR:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_STRING:
      return std::string(r.str, r.len);
    case REDIS_REPLY_INTEGER:
      return "integer reply";
    case REDIS_REPLY_NIL:
      return "nil reply";
    case REDIS_REPLY_ARRAY:
      return "array reply";
    default:
      return "unknown reply";
  }
}

base::Error Unavailable(std::string cause) {
  return base::Error::Wrap(base::ErrorCode::kUnavailable, "storage unavailable",
                           base::Error(base::ErrorCode::kUnavailable, std::move(cause)));
}

base::Error ServerError(const redisReply& r) {
  std::string text = ReplyText(r);
  // A view into `text`, which is therefore moved from only at the end. Without a space the whole
  // text is the code. Whole words are compared below, so "BUSYGROUP ..." is not taken for BUSY and
  // becomes kInternal.
  const std::string_view code = std::string_view(text).substr(0, text.find(' '));
  if (code == "OOM") return core::adapter::StorageFull();
  constexpr std::string_view kNotServing[] = {"LOADING",     "READONLY", "MASTERDOWN",
                                              "CLUSTERDOWN", "TRYAGAIN", "BUSY",
                                              "NOREPLICAS",  "MOVED",    "ASK"};
  const bool notServing =
      std::find(std::begin(kNotServing), std::end(kNotServing), code) != std::end(kNotServing);
  return base::Error(notServing ? base::ErrorCode::kUnavailable : base::ErrorCode::kInternal,
                     "redis error: " + std::move(text));
}

base::Error Unexpected(std::string_view command, const redisReply& r) {
  return base::Error(base::ErrorCode::kInternal,
                     "redis error: unexpected " + ReplyText(r) + " to " + std::string(command));
}

}  // namespace veltra::storage::redis::internal
