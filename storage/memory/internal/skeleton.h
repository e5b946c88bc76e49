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
#include <string_view>

#include "veltra/storage/memory/internal/varint.h"

namespace veltra::storage::memory {

// The longest text that is compacted.
inline constexpr size_t kMaxCompactText = 1024;
// Room for the compact form of any text that is compacted.
inline constexpr size_t kMaxCompactForm = kMaxCompactText + 16;

// Writes the compact form of `text` (the skeleton's number, then the parts
// taken out) to `out`, which has room for kMaxCompactForm bytes, adding the
// skeleton to the table when it is new and there is room. Answers the form's
// size, or 0 when the text is to be stored as it is.
size_t CompactText(std::string_view text, char* out);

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
  uint64_t Hashes[256] = {};
  char Ops[256][kMaxOps] = {};
};
extern Skeletons skeletons;

// Calls `sink` with each piece of the text whose compact form starts at
// `form`, in order; a piece is valid during its call only.
template <typename Sink>
void ExpandText(const char* form, Sink&& sink) {
  const auto id = static_cast<uint8_t>(*form++);
  const char* op = skeletons.Ops[id];
  const char* const end = op + skeletons.Sizes[id];
  while (op < end) {
    const auto code = static_cast<uint8_t>(*op++);
    if (code > Skeletons::kLiteralBase) {
      const size_t n = code - Skeletons::kLiteralBase;
      sink(std::string_view(op, n));
      op += n;
    } else if (code == Skeletons::kStringPart) {
      uint64_t n;
      form = GetVarint(form, n);
      sink(std::string_view(form, n));
      form += n;
    } else {
      uint64_t v;
      form = GetVarint(form, v);
      char digits[20];
      const auto r = std::to_chars(digits, digits + sizeof digits, v);
      sink(std::string_view(digits, r.ptr - digits));
    }
  }
}

}  // namespace veltra::storage::memory

#endif  // VELTRA_STORAGE_MEMORY_INTERNAL_SKELETON_H_
