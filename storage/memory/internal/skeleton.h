// Compact texts. Most stored texts are JSON objects of a few fixed shapes (a
// token record, a session) whose keys and punctuation repeat from entry to
// entry. Such a text's skeleton (the text with the contents of its string
// values and its digit runs taken out) is kept once per process in a table
// of at most 255 skeletons, and the entry holds only the skeleton's number
// and the parts taken out: each string value's bytes as they are (escapes
// and all) and each digit run as a variable-length number.
//
// Only texts that start with '{' or '[', are at most kMaxCompactText bytes
// long, whose strings are all closed and whose digit runs read back
// byte-exactly (no leading zero, at most 19 digits) are compacted, and only
// when that saves bytes; any other text, and every text with a new skeleton
// once the table is full, is stored as it is. A string followed directly by
// ':' (an object key) stays part of the skeleton.
#ifndef VELTRA_STORAGE_MEMORY_INTERNAL_SKELETON_H_
#define VELTRA_STORAGE_MEMORY_INTERNAL_SKELETON_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "veltra/storage/memory/internal/intern_table.h"
#include "veltra/storage/memory/internal/varint.h"

namespace veltra::storage::memory::internal {

// The longest text that is compacted.
inline constexpr size_t kMaxCompactText = 1024;
// Room for the compact form of any text that is compacted.
inline constexpr size_t kMaxCompactForm = kMaxCompactText + 1;

// Writes the compact form of `text` (the skeleton's number, then the parts
// taken out) to `out`, which has room for kMaxCompactForm bytes, adding the
// skeleton to the table when it is new and there is room. Answers the form's
// size, or 0 when the text is to be stored as it is. `hint` groups texts
// that tend to share a skeleton (the entry passes its key's prefix): the
// skeleton last used under it is tried first, and when the text is an
// instance of it no other skeleton is looked for (the text reads back the
// same either way).
size_t CompactText(std::string_view text, char* out, uint8_t hint = 0);

// The number of skeletons in the table (for tests).
size_t SkeletonCount();

// The skeleton table. A skeleton is a list of operations: a byte of
// kLiteralBase + n followed by n literal bytes, or kStringPart / kNumberPart
// for a part taken out, each kept once in `Table` (intern_table.h).
struct Skeletons {
  static constexpr uint8_t kStringPart = 0;
  static constexpr uint8_t kNumberPart = 1;
  static constexpr uint8_t kLiteralBase = 1;  // a literal run of 1..254 bytes
  static constexpr size_t kMaxOps = 192;      // the longest skeleton

  InternTable<kMaxOps> Table;
  // The skeleton last used under each hint (0: none yet); a hint read
  // relaxed is used only once it is below `Table.Count()`.
  std::atomic<uint8_t> Hints[256] = {};
};
extern Skeletons skeletons;

namespace skeleton_internal {

// Copies `n` bytes without a call for the short runs a skeleton's pieces
// mostly are.
inline void CopyShort(char* to, const char* from, size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// The digits "00" to "99".
inline constexpr auto kDigitPairs = [] {
  struct {
    char D[200];
  } t{};
  for (int i = 0; i < 100; ++i) {
    t.D[2 * i] = static_cast<char>('0' + i / 10);
    t.D[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Writes `v` in decimal (no leading zero) to `out`; answers the byte after.
inline char* PutDecimal(char* out, uint64_t v) {
  char digits[20];
  char* p = digits + sizeof digits;
  for (; v >= 100; v /= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs.D + v % 100 * 2, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs.D + v * 2, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  const size_t n = digits + sizeof digits - p;
  CopyShort(out, p, n);
  return out + n;
}

}  // namespace skeleton_internal

// Writes the text whose compact form starts at `form` to `out` (which has
// room for it); answers the byte after it.
inline char* ExpandText(const char* form, char* out) {
  using namespace skeleton_internal;
  const auto id = static_cast<uint8_t>(*form++);
  const std::string_view ops = skeletons.Table.Text(id);
  const char* op = ops.data();
  const char* const end = op + ops.size();
  while (op < end) {
    const auto code = static_cast<uint8_t>(*op++);
    if (code > Skeletons::kLiteralBase) {
      const size_t n = code - Skeletons::kLiteralBase;
      CopyShort(out, op, n);
      out += n;
      op += n;
    } else if (code == Skeletons::kStringPart) {
      uint64_t n = static_cast<uint8_t>(*form);
      form = n < 0x80 ? form + 1 : GetVarint(form, n);
      CopyShort(out, form, n);
      out += n;
      form += n;
    } else {
      uint64_t v;
      form = GetVarint(form, v);
      out = PutDecimal(out, v);
    }
  }
  return out;
}

}  // namespace veltra::storage::memory::internal

#endif  // VELTRA_STORAGE_MEMORY_INTERNAL_SKELETON_H_
