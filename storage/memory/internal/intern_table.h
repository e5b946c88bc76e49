// A process-wide table of at most 255 short byte strings, each given a
// number once and kept for the life of the process, so that an entry can
// hold the number instead of the bytes. Number 0 is never given out: it
// stands for "none" (an empty text).
//
// The texts and sizes below `Count()` are set and never change again: a new
// one is published by the release store of the count, and an entry naming
// it reaches other threads only through its shard's lock. Lookups take no
// lock; an addition takes the table's mutex.
//
// Two such tables exist (the key prefixes, key_prefix.h, and the JSON
// skeletons, skeleton.h), each shared by every store of the process and
// every test. That is safe by construction rather than by care:
//   - a number, once given, names the same bytes for the life of the
//     process, so an entry of any store reads back exactly what was written
//     whichever stores added what;
//   - nothing is ever removed, so no store can invalidate another's entries,
//     and Clear or a store's destruction needs no bookkeeping here;
//   - a full table only means that new texts are held as they are (a larger
//     entry, never a wrong one): a store whose keys or texts have many
//     shapes can make other stores' new shapes fall back to raw bytes, which
//     costs memory and nothing else.
// A test that needs a table in a known state (full, say) runs in a binary of
// its own (storage/memory/skeleton_full_test.cc); the others check that what
// they stored reads back, whatever the tables already hold.
#ifndef VELTRA_STORAGE_MEMORY_INTERNAL_INTERN_TABLE_H_
#define VELTRA_STORAGE_MEMORY_INTERNAL_INTERN_TABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

namespace veltra::storage::memory::internal {

template <size_t kMaxText>
class InternTable {
  static_assert(kMaxText <= 255, "a text's size is held in one byte");

 public:
  constexpr InternTable() = default;
  InternTable(const InternTable&) = delete;
  InternTable& operator=(const InternTable&) = delete;

  // The number of `text` (at most kMaxText bytes), added when it is new and
  // there is room; 0 once the table is full.
  uint8_t Intern(std::string_view text) {
    if (const uint8_t known = find(text, Count()); known != 0) return known;
    std::lock_guard lock(mu_);
    const size_t count = count_.load(std::memory_order_relaxed);
    if (const uint8_t id = find(text, count); id != 0) return id;
    if (count == kCapacity) return 0;
    std::memcpy(texts_[count], text.data(), text.size());
    sizes_[count] = static_cast<uint8_t>(text.size());
    count_.store(count + 1, std::memory_order_release);
    return static_cast<uint8_t>(count);
  }

  // The text of number `id`, which is below Count() (0: empty).
  std::string_view Text(uint8_t id) const { return {texts_[id], sizes_[id]}; }

  // One more than the numbers given out so far.
  size_t Count() const { return count_.load(std::memory_order_acquire); }

 private:
  static constexpr size_t kCapacity = 256;

  uint8_t find(std::string_view text, size_t count) const {
    for (size_t id = 1; id < count; ++id) {
      if (sizes_[id] == text.size() && std::memcmp(texts_[id], text.data(), text.size()) == 0) {
        return static_cast<uint8_t>(id);
      }
    }
    return 0;
  }

  std::atomic<size_t> count_{1};
  std::mutex mu_;  // held while a text is added
  uint8_t sizes_[kCapacity] = {};
  char texts_[kCapacity][kMaxText] = {};
};

}  // namespace veltra::storage::memory::internal

#endif  // VELTRA_STORAGE_MEMORY_INTERNAL_INTERN_TABLE_H_
