// Texts of the canonical lowercase UUID form ("8-4-4-4-12" hexadecimal
// digits, 36 bytes: the default token style) held as their 16 bytes.
#ifndef VELTRA_STORAGE_MEMORY_INTERNAL_UUID_TEXT_H_
#define VELTRA_STORAGE_MEMORY_INTERNAL_UUID_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veltra::storage::memory {

inline constexpr size_t kUuidText = 36;
inline constexpr size_t kUuidBytes = 16;

// Writes the 16 bytes of `text` to `out` when it is a UUID in canonical
// lowercase form, so that UnpackUuid gives back the very same text; answers
// whether it is.
inline bool PackUuid(std::string_view text, char* out) {
  if (text.size() != kUuidText) return false;
  size_t n = 0;
  for (size_t i = 0; i < kUuidText;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i++] != '-') return false;
      continue;
    }
    uint8_t byte = 0;
    for (int half = 0; half < 2; ++half, ++i) {
      const char c = text[i];
      uint8_t v;
      if (c >= '0' && c <= '9') {
        v = static_cast<uint8_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<uint8_t>(c - 'a' + 10);
      } else {
        return false;
      }
      byte = static_cast<uint8_t>(byte << 4 | v);
    }
    out[n++] = static_cast<char>(byte);
  }
  return true;
}

// Writes the 36 bytes of the text whose 16 bytes are at `packed` to `out`.
inline void UnpackUuid(const char* packed, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < kUuidBytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    const auto b = static_cast<uint8_t>(packed[i]);
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0xf];
  }
}

}  // namespace veltra::storage::memory

#endif  // VELTRA_STORAGE_MEMORY_INTERNAL_UUID_TEXT_H_
