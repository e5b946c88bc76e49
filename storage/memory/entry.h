// One stored entry as a single heap block: a 16-byte header (the expiration
// and two sizes, the value's kind told by the second), one byte naming the
// key's prefix, the rest of the key's bytes, then the value (the text's
// bytes, or a pointer to an object of another kind). Keeping key and value in
// one block costs one allocation per entry and no padding between them,
// which is most of the store's memory.
//
// Key prefixes. Keys are mostly namespaced ("app:kind:..."), so a key's bytes
// up to and including its second ':' (when that lies within its first
// kMaxPrefix bytes) are kept once per process in a table of at most 255
// prefixes, and each entry stores only the prefix's number. Once the table is
// full, keys with new prefixes are stored whole.
#ifndef VELTRA_STORAGE_MEMORY_ENTRY_H_
#define VELTRA_STORAGE_MEMORY_ENTRY_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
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

  // Whether the entry's key is `key`.
  bool HasKey(std::string_view key) const {
    const std::string_view p = prefix();
    return key.size() == p.size() + key_size_ && key.starts_with(p) &&
           key.substr(p.size()) == keyRest();
  }

  // The key's length.
  size_t KeySize() const { return prefix().size() + key_size_; }

  // Calls `f` with the whole key as a std::string_view and returns what it
  // returns; the view is valid during the call only.
  template <typename F>
  decltype(auto) WithKey(F&& f) const {
    const std::string_view p = prefix();
    if (p.empty()) return f(keyRest());
    char whole[kMaxPrefix + 224];
    if (p.size() + key_size_ <= sizeof whole) {
      std::memcpy(whole, p.data(), p.size());
      std::memcpy(whole + p.size(), keyRest().data(), key_size_);
      return f(std::string_view(whole, p.size() + key_size_));
    }
    std::string big;
    big.reserve(p.size() + key_size_);
    big.append(p).append(keyRest());
    return f(std::string_view(big));
  }

  // The longest prefix kept in the table.
  static constexpr size_t kMaxPrefix = 32;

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

  // The prefix byte, then the key's other bytes, then the value.
  char* bytes() { return reinterpret_cast<char*>(this + 1) + 1; }
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1) + 1; }
  uint8_t prefixID() const { return *reinterpret_cast<const uint8_t*>(this + 1); }
  std::string_view prefix() const;
  std::string_view keyRest() const { return {bytes(), key_size_}; }
  bool isText() const { return text_size_ <= kMaxText; }
  std::string_view text() const { return {bytes() + key_size_, text_size_}; }
  std::any* other() const;

  uint32_t key_size_ = 0;       // the key's bytes after its prefix
  uint32_t text_size_ = kNone;  // the text's length, or kOther or kNone
};

static_assert(sizeof(Entry) == 16);

}  // namespace veltra::storage::memory

#endif  // VELTRA_STORAGE_MEMORY_ENTRY_H_
