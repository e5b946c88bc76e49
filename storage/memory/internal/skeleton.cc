#include "veltra/storage/memory/internal/skeleton.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <cstring>
#include <iterator>
#include <mutex>

namespace veltra::storage::memory {

constinit Skeletons skeletons;

namespace {

std::mutex skeletonsMu;  // held while a skeleton is added

constexpr size_t kMaxDigits = 19;  // below 2^64 whatever they are

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Builds a skeleton's operations and the parts taken out, bounded by the
// room of both; `ok` turns false once either overflows.
class Builder {
 public:
  Builder(char* parts, char* partsEnd) : parts_(parts), partsEnd_(partsEnd) {}

  void Literal(std::string_view s) {
    while (!s.empty() && ok_) {
      const size_t n = s.size() < 254 ? s.size() : 254;
      if (!room(ops_ + size_, 1 + n, ops_ + Skeletons::kMaxOps)) return;
      ops_[size_++] = static_cast<char>(Skeletons::kLiteralBase + n);
      std::memcpy(ops_ + size_, s.data(), n);
      size_ += n;
      s.remove_prefix(n);
    }
  }

  void String(std::string_view s) {
    if (!op(Skeletons::kStringPart) || !room(out_, VarintSize(s.size()) + s.size(), partsEnd_))
      return;
    out_ = PutVarint(out_, s.size());
    std::memcpy(out_, s.data(), s.size());
    out_ += s.size();
  }

  void Number(uint64_t v) {
    if (!op(Skeletons::kNumberPart) || !room(out_, VarintSize(v), partsEnd_)) return;
    out_ = PutVarint(out_, v);
  }

  bool Ok() const { return ok_; }
  std::string_view Ops() const { return {ops_, size_}; }
  size_t PartsSize() const { return out_ - parts_; }

 private:
  bool room(const char* at, size_t n, const char* end) {
    if (static_cast<size_t>(end - at) < n) ok_ = false;
    return ok_;
  }
  bool op(uint8_t code) {
    if (!room(ops_ + size_, 1, ops_ + Skeletons::kMaxOps)) return false;
    ops_[size_++] = static_cast<char>(code);
    return true;
  }

  char ops_[Skeletons::kMaxOps];
  size_t size_ = 0;
  char* const parts_;
  char* const partsEnd_;
  char* out_ = parts_;
  bool ok_ = true;
};

// The end of the string whose opening quote is at `i` (the index of its
// closing quote), or npos when it is not closed.
size_t StringEnd(std::string_view text, size_t i) {
  for (size_t j = i + 1; j < text.size(); ++j) {
    if (text[j] == '\\') {
      ++j;
    } else if (text[j] == '"') {
      return j;
    }
  }
  return std::string_view::npos;
}

// Splits `text` into skeleton and parts; false when it does not fit.
bool Split(std::string_view text, Builder& b) {
  size_t literal = 0;  // where the pending literal run starts
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const size_t end = StringEnd(text, i);
      if (end == std::string_view::npos) return false;
      if (end + 1 < text.size() && text[end + 1] == ':') {  // a key stays
        i = end + 1;
        continue;
      }
      b.Literal(text.substr(literal, i + 1 - literal));
      b.String(text.substr(i + 1, end - i - 1));
      literal = end;
      i = end + 1;
    } else if (IsDigit(c)) {
      size_t end = i;
      uint64_t v = 0;
      for (; end < text.size() && IsDigit(text[end]); ++end) v = v * 10 + (text[end] - '0');
      const size_t n = end - i;
      if (n > kMaxDigits || (n > 1 && c == '0')) return false;
      b.Literal(text.substr(literal, i - literal));
      b.Number(v);
      literal = end;
      i = end;
    } else {
      ++i;
    }
  }
  b.Literal(text.substr(literal));
  return b.Ok();
}

uint64_t HashOf(std::string_view s) {
  return absl::Hash<absl::string_view>{}(absl::string_view(s.data(), s.size()));
}

uint8_t FindSkeleton(std::string_view ops, uint64_t hash, size_t count) {
  for (size_t id = 1; id < count; ++id) {
    if (skeletons.Hashes[id] == hash && skeletons.Sizes[id] == ops.size() &&
        std::memcmp(skeletons.Ops[id], ops.data(), ops.size()) == 0) {
      return static_cast<uint8_t>(id);
    }
  }
  return 0;
}

// The number of skeleton `ops`, added when it is new and there is room; 0
// when the table is full.
uint8_t SkeletonOf(std::string_view ops) {
  const uint64_t hash = HashOf(ops);
  const uint8_t known = FindSkeleton(ops, hash, skeletons.Count.load(std::memory_order_acquire));
  if (known != 0) return known;
  std::lock_guard lock(skeletonsMu);
  const size_t count = skeletons.Count.load(std::memory_order_relaxed);
  if (const uint8_t id = FindSkeleton(ops, hash, count); id != 0) return id;
  if (count == std::size(skeletons.Sizes)) return 0;
  std::memcpy(skeletons.Ops[count], ops.data(), ops.size());
  skeletons.Sizes[count] = static_cast<uint8_t>(ops.size());
  skeletons.Hashes[count] = hash;
  skeletons.Count.store(count + 1, std::memory_order_release);
  return static_cast<uint8_t>(count);
}

}  // namespace

size_t CompactText(std::string_view text, char* out) {
  if (text.empty() || text.size() > kMaxCompactText || (text[0] != '{' && text[0] != '[')) return 0;
  Builder b(out + 1, out + kMaxCompactForm);
  if (!Split(text, b) || 1 + b.PartsSize() >= text.size()) return 0;
  const uint8_t id = SkeletonOf(b.Ops());
  if (id == 0) return 0;
  out[0] = static_cast<char>(id);
  return 1 + b.PartsSize();
}

size_t SkeletonCount() { return skeletons.Count.load(std::memory_order_acquire) - 1; }

}  // namespace veltra::storage::memory
