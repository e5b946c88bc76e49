// Key prefixes. Keys are mostly namespaced ("app:kind:..."), so a key's bytes
// up to and including its second ':' (when that lies within its first
// kMaxKeyPrefix bytes) are kept once per process in a table of at most 255
// prefixes, and a stored key holds only the prefix's number. Once the table
// is full, keys with new prefixes are stored whole.
#ifndef VELTRA_STORAGE_MEMORY_INTERNAL_KEY_PREFIX_H_
#define VELTRA_STORAGE_MEMORY_INTERNAL_KEY_PREFIX_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "veltra/storage/memory/internal/intern_table.h"

namespace veltra::storage::memory::internal {

// The longest prefix kept in the table.
inline constexpr size_t kMaxKeyPrefix = 32;

// The process's key prefixes; number 0 is the empty prefix.
extern InternTable<kMaxKeyPrefix> keyPrefixes;

// The number of `key`'s prefix, added when it is new and there is room; 0
// when the key has none or the table is full.
uint8_t KeyPrefixOf(std::string_view key);

// The text of prefix number `id`.
inline std::string_view KeyPrefixText(uint8_t id) { return keyPrefixes.Text(id); }

// Whether `key` is `prefix` followed by `rest`.
inline bool KeyIs(std::string_view key, std::string_view prefix, std::string_view rest) {
  return key.size() == prefix.size() + rest.size() && key.starts_with(prefix) &&
         key.substr(prefix.size()) == rest;
}

// Calls `f` with `prefix` and `rest` joined as one std::string_view and
// answers what it answers; the view is valid during the call only.
template <typename F>
decltype(auto) WithJoinedKey(std::string_view prefix, std::string_view rest, F&& f) {
  if (prefix.empty()) return f(rest);
  char whole[kMaxKeyPrefix + 224];
  if (prefix.size() + rest.size() <= sizeof whole) {
    std::memcpy(whole, prefix.data(), prefix.size());
    std::memcpy(whole + prefix.size(), rest.data(), rest.size());
    return f(std::string_view(whole, prefix.size() + rest.size()));
  }
  std::string big;
  big.reserve(prefix.size() + rest.size());
  big.append(prefix).append(rest);
  return f(std::string_view(big));
}

}  // namespace veltra::storage::memory::internal

#endif  // VELTRA_STORAGE_MEMORY_INTERNAL_KEY_PREFIX_H_
