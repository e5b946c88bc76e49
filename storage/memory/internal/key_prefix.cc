/*
 * Finds a key's leading part, up to its second ':', and swaps it for a number from one
 * process-wide table.
 */
#include "veltra/storage/memory/internal/key_prefix.h"

namespace veltra::storage::memory::internal {

constinit InternTable<kMaxKeyPrefix> keyPrefixes;

uint8_t KeyPrefixOf(std::string_view key) {
  const size_t limit = key.size() < kMaxKeyPrefix ? key.size() : kMaxKeyPrefix;
  if (limit < 2) return 0;  // no room for two ':'
  const auto* first = static_cast<const char*>(std::memchr(key.data(), ':', limit));
  if (first == nullptr) return 0;
  const char* const end = key.data() + limit;
  const auto* second = static_cast<const char*>(std::memchr(first + 1, ':', end - first - 1));
  if (second == nullptr) return 0;
  // For "app:kind:7" second is at offset 8, so the prefix is the 9 bytes "app:kind:".
  const std::string_view prefix = key.substr(0, second + 1 - key.data());
  return keyPrefixes.Intern(prefix);
}

}  // namespace veltra::storage::memory::internal
