// One stored entry as a single heap block: the expiration (8 bytes), one
// byte naming the key's prefix (key_prefix.h), two variable-length numbers
// (one byte below 128) giving the rest of the key's length and form and the
// value's kind, form and length, the rest of the key's bytes, then the
// value: a text's bytes, or a pointer to an object of another kind.
//
// Packed forms: the rest of a key and a text that are canonical lowercase
// UUIDs (the default token style) are held as their 16 bytes (uuid_text.h),
// and a JSON text of a known shape as its skeleton's number and parts
// (skeleton.h). Each reads back byte for byte as it was written.
//
// One allocation per entry, a header of 11 bytes while the rest of the key is
// shorter than 64 bytes and the text than 32 (12 or 13 up to 4 KiB each), and
// no padding anywhere: the entries are most of the store's memory.
#ifndef VELTRA_STORAGE_MEMORY_INTERNAL_ENTRY_H_
#define VELTRA_STORAGE_MEMORY_INTERNAL_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "veltra/core/adapter/value.h"
#include "veltra/storage/memory/internal/key_prefix.h"
#include "veltra/storage/memory/internal/uuid_text.h"
#include "veltra/storage/memory/internal/varint.h"

namespace veltra::storage::memory::internal {

class Entry {
 public:
  struct Deleter {
    void operator()(Entry* e) const noexcept { destroy(e); }
  };
  using Ptr = std::unique_ptr<Entry, Deleter>;

  // A new entry holding a copy of `key` and the contents of `value`.
  static Ptr Make(std::string_view key, core::adapter::Value&& value, int64_t expiration);

  // Whether the entry's key is `key`.
  bool HasKey(std::string_view key) const {
    const Layout l = layout();
    if (!l.KeyPacked) return KeyIs(key, prefix(), std::string_view(l.Key, l.KeySize));
    const std::string_view p = prefix();
    return key.size() == p.size() + kUuidText && key.starts_with(p) &&
           UuidIs(l.Key, key.data() + p.size());
  }

  // The key's length.
  size_t KeySize() const { return prefix().size() + layout().KeySize; }

  // Calls `f` with the whole key as a std::string_view and returns what it
  // returns; the view is valid during the call only.
  template <typename F>
  decltype(auto) WithKey(F&& f) const {
    const Layout l = layout();
    if (!l.KeyPacked) {
      return WithJoinedKey(prefix(), std::string_view(l.Key, l.KeySize), std::forward<F>(f));
    }
    char rest[kUuidText];
    UnpackUuid(l.Key, rest);
    return WithJoinedKey(prefix(), std::string_view(rest, sizeof rest), std::forward<F>(f));
  }

  // An equal copy of the stored value.
  core::adapter::Value Value() const;

  // True when `value` is text equal to the stored text (objects of other
  // kinds cannot be compared and never count as the same).
  bool HoldsSameText(const core::adapter::Value& value) const;

  // The bytes of key and value: the text's length, or the size of the
  // object holder for a value of another kind.
  size_t Footprint() const;

  // The last Unix second in which the entry is live; 0 for never.
  int64_t Expiration = 0;

 private:
  // The value's kind and length, as the header holds it: kNone, kOther, or
  // kText plus four times the text's length plus its form.
  static constexpr uint64_t kNone = 0;   // no value at all
  static constexpr uint64_t kOther = 1;  // a pointer to a std::any
  static constexpr uint64_t kText = 2;
  // The forms of a text.
  static constexpr uint64_t kRaw = 0;       // its bytes
  static constexpr uint64_t kSkeleton = 1;  // skeleton.h's compact form
  static constexpr uint64_t kUuid = 2;      // uuid_text.h's 16 bytes

  // Where the parts of the block lie.
  struct Layout {
    uint32_t KeySize;  // the length of the key after its prefix
    bool KeyPacked;    // held as a UUID's 16 bytes
    uint64_t Value;    // kNone, kOther or kText + 4 * length + form
    const char* Key;
    const char* ValueBytes;
  };

  Entry() = default;
  ~Entry() = default;
  static void destroy(Entry* e) noexcept;

  static const char* getVarint(const char* p, uint64_t& v) {
    const auto b = static_cast<uint8_t>(*p);
    if (b < 0x80) {
      v = b;
      return p + 1;
    }
    return GetVarint(p, v);
  }

  const char* header() const { return reinterpret_cast<const char*>(this + 1); }
  uint8_t prefixID() const { return static_cast<uint8_t>(header()[0]); }
  std::string_view prefix() const { return KeyPrefixText(prefixID()); }
  Layout layout() const {
    Layout l;
    uint64_t key;
    const char* p = getVarint(getVarint(header() + 1, key), l.Value);
    l.KeySize = static_cast<uint32_t>(key >> 1);
    l.KeyPacked = (key & 1) != 0;
    l.Key = p;
    l.ValueBytes = p + (l.KeyPacked ? kUuidBytes : l.KeySize);
    return l;
  }
  static size_t textSize(const Layout& l) { return static_cast<size_t>((l.Value - kText) >> 2); }
  static uint64_t form(const Layout& l) { return (l.Value - kText) & 3; }
  // A raw text.
  std::string_view text(const Layout& l) const { return {l.ValueBytes, textSize(l)}; }
  std::any* other(const Layout& l) const;
};

static_assert(sizeof(Entry) == 8);

}  // namespace veltra::storage::memory::internal

#endif  // VELTRA_STORAGE_MEMORY_INTERNAL_ENTRY_H_
