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
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "veltra/storage/memory/internal/varint.h"

namespace veltra::storage::memory {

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
// for a part taken out. The skeletons below `Count` are set and never change
// again (published by the release store of `Count`; an entry naming one
// reaches other threads only through its shard's lock).
struct Skeletons {
  static constexpr uint8_t kStringPart = 0;
  static constexpr uint8_t kNumberPart = 1;
  static constexpr uint8_t kLiteralBase = 1;  // a literal run of 1..254 bytes
  static constexpr size_t kMaxOps = 192;      // the longest skeleton

  std::atomic<size_t> Count{1};  // number 0 is never used
  uint8_t Sizes[256] = {};
  char Ops[256][kMaxOps] = {};
  // The skeleton last used under each hint (0: none yet); a hint read
  // relaxed is used only once it is below `Count` read with acquire.
  std::atomic<uint8_t> Hints[256] = {};
};
extern Skeletons skeletons;

// Writes the text whose compact form starts at `form` to `out` (which has
// room for it); answers the byte after it.
inline char* ExpandText(const char* form, char* out) {
  const auto id = static_cast<uint8_t>(*form++);
  const char* op = skeletons.Ops[id];
  const char* const end = op + skeletons.Sizes[id];
  while (op < end) {
    const auto code = static_cast<uint8_t>(*op++);
    if (code > Skeletons::kLiteralBase) {
      const size_t n = code - Skeletons::kLiteralBase;
      std::memcpy(out, op, n);
      out += n;
      op += n;
    } else if (code == Skeletons::kStringPart) {
      uint64_t n;
      form = GetVarint(form, n);
      std::memcpy(out, form, n);
      out += n;
      form += n;
    } else {
      uint64_t v;
      form = GetVarint(form, v);
      out = std::to_chars(out, out + 20, v).ptr;
    }
  }
  return out;
}

}  // namespace veltra::storage::memory

#endif  // VELTRA_STORAGE_MEMORY_INTERNAL_SKELETON_H_
