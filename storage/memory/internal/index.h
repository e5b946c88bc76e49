// One account index as a single heap block: a byte saying its form, one byte
// naming the key's prefix (key_prefix.h), the length of the rest of the key
// (a variable-length number), the rest of the key's bytes, then the members.
//
// An index of few members (the common case: one or two tokens) is small: its
// members follow the key in the block, each its last live second (8 bytes, 0
// for never) and its length-prefixed bytes (a canonical lowercase UUID as its
// 16 bytes, uuid_text.h), so that one member costs a few bytes beyond its
// own. A change copies the block, which stays within
// kMaxSmallMembers members and kMaxSmallBytes bytes, so it costs a bounded
// amount. Beyond those bounds the block holds a pointer to a map from member
// to last live second, where adding or removing a member costs the same
// however many there are; the map turns small again once it is down to
// kSmallAgain members that fit.
//
// Not thread-safe: the store's shard lock guards each index.
#ifndef VELTRA_STORAGE_MEMORY_INTERNAL_INDEX_H_
#define VELTRA_STORAGE_MEMORY_INTERNAL_INDEX_H_

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "veltra/storage/memory/internal/key_prefix.h"
#include "veltra/storage/memory/internal/uuid_text.h"
#include "veltra/storage/memory/internal/varint.h"

namespace veltra::storage::memory::internal {

class Index {
 public:
  struct Deleter {
    void operator()(Index* index) const noexcept { destroy(index); }
  };
  using Ptr = std::unique_ptr<Index, Deleter>;

  // The most members of a small index, and the most bytes of its block.
  static constexpr size_t kMaxSmallMembers = 4;
  static constexpr size_t kMaxSmallBytes = 256;
  // A map that is down to this many members turns small again (when they
  // fit), so that members coming and going at the bound do not switch the
  // form every time.
  static constexpr size_t kSmallAgain = 2;

  // A new empty index of `key`.
  static Ptr Make(std::string_view key);

  bool HasKey(std::string_view key) const {
    return KeyIs(key, KeyPrefixText(prefixID()), keyRest());
  }

  // Calls `f` with the whole key as a std::string_view and answers what it
  // answers; the view is valid during the call only.
  template <typename F>
  decltype(auto) WithKey(F&& f) const {
    return WithJoinedKey(KeyPrefixText(prefixID()), keyRest(), std::forward<F>(f));
  }

  // Sets `member`'s last live second (0: never), adding it when it is new.
  // May replace the block `self` points to.
  static void Put(Ptr& self, std::string_view member, int64_t expiration);

  // Sets `member`'s last live second when it is a member; answers whether
  // it is. Never replaces the block.
  bool Renew(std::string_view member, int64_t expiration);

  // Removes `member` if present. May replace the block.
  static void Remove(Ptr& self, std::string_view member);

  // Drops the members expired at Unix second `nowS`; answers whether any is
  // left. May replace the block.
  static bool Prune(Ptr& self, int64_t nowS);

  // Whether a member is live at Unix second `nowS`.
  bool LiveAt(int64_t nowS) const;

  // Calls `f(member, expiration)` for every member, expired ones included.
  template <typename F>
  void ForEach(F&& f) const {
    if (isSmall()) {
      forEachSmall(f);
    } else {
      for (const auto& [member, expiration] : big()->Members)
        f(std::string_view(member), expiration);
    }
  }

  // The number of members, expired ones included.
  size_t Size() const;

  // Whether the members are held in the block itself.
  bool IsSmall() const { return isSmall(); }

  // What the index costs the process (alloc_cost.h): its block and, beyond
  // the small bounds, its map with the members' own bytes. Without a walk
  // of the members either way.
  size_t Charge() const;

 private:
  // The members of an index beyond the small bounds.
  struct Big {
    absl::flat_hash_map<std::string, int64_t> Members;
    // No member expires before this second (0: none expires), so that a
    // prune that has nothing to drop costs no walk.
    int64_t Earliest = 0;
    // The heap bytes of the members' strings (StringHeapCost), kept as they
    // come and go.
    size_t StringBytes = 0;
  };
  // A member as a small block holds it: its bytes, or its UUID's 16 bytes.
  struct Member {
    std::string_view Stored;
    bool Packed;
    int64_t Expiration;
    const char* At = nullptr;  // where a small block holds it
  };
  // `text` as a small block holds it; `buf` keeps a packed form.
  static Member memberOf(std::string_view text, int64_t expiration, char (&buf)[kUuidBytes]) {
    const bool packed = PackUuid(text, buf);
    return {packed ? std::string_view(buf, kUuidBytes) : text, packed, expiration};
  }
  // The bytes a small block takes for `m`, and `m`'s text.
  static size_t memberSize(const Member& m);
  static std::string textOf(const Member& m);

  static constexpr uint8_t kBig = 0xff;  // the form byte of an index with a map

  Index() = default;
  ~Index() = default;
  static void destroy(Index* index) noexcept;

  // A block of `form`, prefix `prefixID`, key rest `rest` and `tail` bytes
  // after the key.
  static Ptr allocate(uint8_t form, uint8_t prefixID, std::string_view rest, size_t tail);
  // A small block with the key of `like` and `members`.
  static Ptr makeSmall(const Index& like, const Member* members, size_t count);
  // A block with the key of `like` and the map `big`.
  static Ptr makeBig(const Index& like, std::unique_ptr<Big> big);
  // The bytes a small block with the key of `like` and `members` takes.
  static size_t smallSize(const Index& like, const Member* members, size_t count);

  // Reads the members of a small block into `out` (room for
  // kMaxSmallMembers); answers how many.
  size_t smallMembers(Member* out) const;
  // Where the member held as `m` in a small block keeps its expiration, or
  // null.
  char* findSmall(const Member& m) const;

  // Calls `f(member)` for each member of a small block as it holds it.
  template <typename F>
  void forEachStored(F&& f) const {
    const char* p = afterKey();
    for (uint8_t i = 0; i < form(); ++i) {
      Member m;
      m.At = p;
      std::memcpy(&m.Expiration, p, sizeof m.Expiration);
      uint64_t word;
      p = GetVarint(p + sizeof m.Expiration, word);
      m.Packed = (word & 1) != 0;
      m.Stored = std::string_view(p, m.Packed ? kUuidBytes : word >> 1);
      f(m);
      p += m.Stored.size();
    }
  }
  template <typename F>
  void forEachSmall(F&& f) const {
    forEachStored([&](const Member& m) {
      if (!m.Packed) return f(m.Stored, m.Expiration);
      char text[kUuidText];
      UnpackUuid(m.Stored.data(), text);
      f(std::string_view(text, sizeof text), m.Expiration);
    });
  }

  // Turns a map of few enough members small again.
  static void maybeShrink(Ptr& self);

  // The size of the block.
  size_t blockSize() const;

  const char* bytes() const { return reinterpret_cast<const char*>(this); }
  uint8_t form() const { return formByte_; }
  bool isSmall() const { return form() != kBig; }
  uint8_t prefixID() const { return static_cast<uint8_t>(bytes()[1]); }
  std::string_view keyRest() const {
    uint64_t n;
    const char* p = GetVarint(bytes() + 2, n);
    return {p, n};
  }
  const char* afterKey() const {
    const std::string_view rest = keyRest();
    return rest.data() + rest.size();
  }
  Big* big() const {
    Big* b;
    std::memcpy(&b, afterKey(), sizeof b);
    return b;
  }

  uint8_t formByte_;  // the block's first byte; the rest follows
};

static_assert(sizeof(Index) == 1);

}  // namespace veltra::storage::memory::internal

#endif  // VELTRA_STORAGE_MEMORY_INTERNAL_INDEX_H_
