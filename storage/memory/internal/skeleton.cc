#include "veltra/storage/memory/internal/skeleton.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace veltra::storage::memory::internal {

constinit Skeletons skeletons;

namespace {

constexpr size_t kMaxDigits = 19;  // below 2^64 whatever they are

// What a byte starts outside a string: 1 a string, 2 a digit run.
constexpr std::array<uint8_t, 256> kStarts = [] {
  std::array<uint8_t, 256> t{};
  t['"'] = 1;
  for (int c = '0'; c <= '9'; ++c) t[c] = 2;
  return t;
}();

// The closing quote of the string whose contents start at `p`, or null when
// it is not closed: the first quote not escaped by a backslash.
const char* StringEnd(const char* p, const char* end) {
  while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
  return p < end ? p : nullptr;
}

// Reads the digit run at `p` into `v`; answers its end, or null when it
// would not read back the same (a leading zero, too many digits) or is
// empty.
const char* NumberEnd(const char* p, const char* end, uint64_t& v) {
  const char* q = p;
  v = 0;
  for (; q < end && kStarts[static_cast<uint8_t>(*q)] == 2; ++q) {
    v = v * 10 + static_cast<uint64_t>(*q - '0');
  }
  const size_t n = q - p;
  if (n == 0 || n > kMaxDigits || (n > 1 && *p == '0')) return nullptr;
  return q;
}

// Splits a text into its skeleton's operations and the parts taken out. The
// parts never take more bytes than the text (a string's length takes at
// most two bytes and it had two quotes; a number's varint is no longer
// than its digits), so only the operations are bounded here.
class Splitter {
 public:
  explicit Splitter(char* parts) : out_(parts) {}

  bool Split(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* literal = p;  // where the pending literal run starts
    for (;;) {
      while (p < end && kStarts[static_cast<uint8_t>(*p)] == 0) ++p;
      if (p == end) break;
      if (*p == '"') {
        const char* close = StringEnd(p + 1, end);
        if (close == nullptr) return false;
        if (close + 1 < end && close[1] == ':') {  // a key stays
          p = close + 1;
          continue;
        }
        if (!putLiteral(literal, p + 1) || !putOp(Skeletons::kStringPart)) return false;
        const size_t n = close - p - 1;
        out_ = PutVarint(out_, n);
        std::memcpy(out_, p + 1, n);
        out_ += n;
        literal = close;
        p = close + 1;
      } else {
        uint64_t v;
        const char* digitsEnd = NumberEnd(p, end, v);
        if (digitsEnd == nullptr) return false;
        if (!putLiteral(literal, p) || !putOp(Skeletons::kNumberPart)) return false;
        out_ = PutVarint(out_, v);
        literal = p = digitsEnd;
      }
    }
    return putLiteral(literal, end);
  }

  std::string_view Ops() const { return {ops_, size_}; }
  const char* PartsEnd() const { return out_; }

 private:
  bool putOp(uint8_t code) {
    if (size_ == Skeletons::kMaxOps) return false;
    ops_[size_++] = static_cast<char>(code);
    return true;
  }
  bool putLiteral(const char* from, const char* to) {
    while (from < to) {
      const size_t n = std::min<size_t>(to - from, 254);
      if (Skeletons::kMaxOps - size_ < 1 + n) return false;
      ops_[size_++] = static_cast<char>(Skeletons::kLiteralBase + n);
      std::memcpy(ops_ + size_, from, n);
      size_ += n;
      from += n;
    }
    return true;
  }

  char ops_[Skeletons::kMaxOps];
  size_t size_ = 0;
  char* out_;
};

// Writes the parts of `text` taken as an instance of skeleton `id` to
// `out`; answers their end, or null when the text is not one. The text is
// then exactly the skeleton's expansion with these parts.
char* MatchSkeleton(uint8_t id, std::string_view text, char* out) {
  const std::string_view ops = skeletons.Table.Text(id);
  const char* op = ops.data();
  const char* const opsEnd = op + ops.size();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (op < opsEnd) {
    const auto code = static_cast<uint8_t>(*op++);
    if (code > Skeletons::kLiteralBase) {
      const size_t n = code - Skeletons::kLiteralBase;
      if (static_cast<size_t>(end - p) < n || std::memcmp(p, op, n) != 0) return nullptr;
      p += n;
      op += n;
    } else if (code == Skeletons::kStringPart) {
      const char* close = StringEnd(p, end);
      if (close == nullptr) return nullptr;
      out = PutVarint(out, close - p);
      std::memcpy(out, p, close - p);
      out += close - p;
      p = close;
    } else {
      uint64_t v;
      p = NumberEnd(p, end, v);
      if (p == nullptr) return nullptr;
      out = PutVarint(out, v);
    }
  }
  return p == end ? out : nullptr;
}

}  // namespace

size_t CompactText(std::string_view text, char* out, uint8_t hint) {
  if (text.empty() || text.size() > kMaxCompactText || (text[0] != '{' && text[0] != '[')) return 0;
  // First as an instance of the skeleton last used under the same hint.
  const uint8_t likely = skeletons.Hints[hint].load(std::memory_order_relaxed);
  if (likely != 0 && likely < skeletons.Table.Count()) {
    if (const char* end = MatchSkeleton(likely, text, out + 1); end != nullptr) {
      const size_t size = end - out;
      if (size >= text.size()) return 0;
      out[0] = static_cast<char>(likely);
      return size;
    }
  }
  Splitter s(out + 1);
  if (!s.Split(text)) return 0;
  const size_t size = s.PartsEnd() - out;
  if (size >= text.size()) return 0;
  const uint8_t id = skeletons.Table.Intern(s.Ops());
  if (id == 0) return 0;
  skeletons.Hints[hint].store(id, std::memory_order_relaxed);
  out[0] = static_cast<char>(id);
  return size;
}

size_t SkeletonCount() { return skeletons.Table.Count() - 1; }

}  // namespace veltra::storage::memory::internal
