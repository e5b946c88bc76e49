// One stored entry as a single heap block: a 16-byte header (the expiration
// and two sizes, the value's kind told by the second), then the key's bytes,
// then the value (the text's bytes, or a pointer to an object of another
// kind). Keeping key and value in one block costs one allocation per entry
// and no padding between them, which is most of the store's memory.
#ifndef VELTRA_STORAGE_MEMORY_ENTRY_H_
#define VELTRA_STORAGE_MEMORY_ENTRY_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "veltra/core/adapter/value.h"

namespace veltra::storage::memory {

class Entry {
 public:
  struct Deleter {
    void operator()(Entry* e) const noexcept { Destroy(e); }
  };
  using Ptr = std::unique_ptr<Entry, Deleter>;

  // A new entry holding a copy of `key` and the contents of `value`.
  static Ptr Make(std::string_view key, core::adapter::Value&& value, int64_t expiration);

  std::string_view key() const { return {bytes(), key_size_}; }

  // An equal copy of the stored value.
  core::adapter::Value value() const;

  // True when `value` is text equal to the stored text (objects of other
  // kinds cannot be compared and never count as the same).
  bool HoldsSameText(const core::adapter::Value& value) const;

  // The last Unix second in which the entry is live; 0 for never.
  int64_t expiration = 0;

 private:
  // text_size_ values that stand for a value that is not text.
  static constexpr uint32_t kOther = UINT32_MAX;     // a pointer to a std::any
  static constexpr uint32_t kNone = UINT32_MAX - 1;  // no value at all
  static constexpr uint32_t kMaxText = UINT32_MAX - 2;

  Entry() = default;
  ~Entry() = default;
  static void Destroy(Entry* e) noexcept;

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  bool isText() const { return text_size_ <= kMaxText; }
  std::string_view text() const { return {bytes() + key_size_, text_size_}; }
  std::any* other() const;

  uint32_t key_size_ = 0;
  uint32_t text_size_ = kNone;  // the text's length, or kOther or kNone
};

static_assert(sizeof(Entry) == 16);

}  // namespace veltra::storage::memory

#endif  // VELTRA_STORAGE_MEMORY_ENTRY_H_
