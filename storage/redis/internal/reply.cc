/*
 * Encodes commands for the Redis protocol, collects their replies and puts replies and failures
 * into words.
 */
#include "veltra/storage/redis/internal/reply.h"

#include <charconv>
#include <utility>

namespace veltra::storage::redis::internal {
namespace {

// Writes the kind byte, the decimal count and CRLF. A 64-bit count has at most 20 digits, so with
// the other three bytes at most 23 of the 24 are used.
void AppendHeader(std::string& out, char kind, size_t n) {
  char buf[24];
  buf[0] = kind;
  char* end = std::to_chars(buf + 1, buf + sizeof buf - 2, n).ptr;
  *end++ = '\r';
  *end++ = '\n';
  out.append(buf, end);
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

void ReplyList::Add(Reply r) {
  if (size_ < kInline) {
    inline_[size_] = std::move(r);
  } else {
    // The third reply moves the first two into the vector, so that View can give one contiguous
    // span; the branch is not taken again until Clear resets size_.
    if (size_ == kInline) {
      more_.reserve(kInline * 4);
      for (Reply& i : inline_) more_.push_back(std::move(i));
    }
    more_.push_back(std::move(r));
  }
  ++size_;
}

std::span<const Reply> ReplyList::View() const {
  if (size_ <= kInline) return std::span<const Reply>(inline_.data(), size_);
  return more_;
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
      // The length is passed so that a reply with zero bytes inside is kept whole.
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
  return base::Error::Wrap("storage unavailable", base::Error(std::move(cause)));
}

}  // namespace veltra::storage::redis::internal
