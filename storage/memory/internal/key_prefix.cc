#include "veltra/storage/memory/internal/key_prefix.h"

#include <iterator>
#include <mutex>

namespace veltra::storage::memory {

constinit KeyPrefixes keyPrefixes;

namespace {

std::mutex prefixesMu;  // held while a prefix is added

uint8_t FindPrefix(std::string_view prefix, size_t count) {
  for (size_t id = 1; id < count; ++id) {
    if (keyPrefixes.Sizes[id] == prefix.size() &&
        std::memcmp(keyPrefixes.Texts[id], prefix.data(), prefix.size()) == 0) {
      return static_cast<uint8_t>(id);
    }
  }
  return 0;
}

}  // namespace

uint8_t KeyPrefixOf(std::string_view key) {
  const size_t limit = key.size() < kMaxKeyPrefix ? key.size() : kMaxKeyPrefix;
  if (limit < 2) return 0;  // no room for two ':'
  const auto* first = static_cast<const char*>(std::memchr(key.data(), ':', limit));
  if (first == nullptr) return 0;
  const char* const end = key.data() + limit;
  const auto* second = static_cast<const char*>(std::memchr(first + 1, ':', end - first - 1));
  if (second == nullptr) return 0;
  const std::string_view prefix = key.substr(0, second + 1 - key.data());
  const uint8_t known = FindPrefix(prefix, keyPrefixes.Count.load(std::memory_order_acquire));
  if (known != 0) return known;
  std::lock_guard lock(prefixesMu);
  const size_t count = keyPrefixes.Count.load(std::memory_order_relaxed);
  if (const uint8_t id = FindPrefix(prefix, count); id != 0) return id;
  if (count == std::size(keyPrefixes.Sizes)) return 0;
  std::memcpy(keyPrefixes.Texts[count], prefix.data(), prefix.size());
  keyPrefixes.Sizes[count] = static_cast<uint8_t>(prefix.size());
  keyPrefixes.Count.store(count + 1, std::memory_order_release);
  return static_cast<uint8_t>(count);
}

}  // namespace veltra::storage::memory
