// Texts of the canonical lowercase UUID form ("8-4-4-4-12" hexadecimal
// digits, 36 bytes: the default token style) held as their 16 bytes.
#ifndef VELTRA_STORAGE_MEMORY_INTERNAL_UUID_TEXT_H_
#define VELTRA_STORAGE_MEMORY_INTERNAL_UUID_TEXT_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace veltra::storage::memory::internal {

inline constexpr size_t kUuidText = 36;
inline constexpr size_t kUuidBytes = 16;

namespace uuid_internal {

// Eight bytes at a time (SWAR): the byte at the lowest address is the
// lowest byte of the word.
static_assert(std::endian::native == std::endian::little);
constexpr uint64_t kOnes = 0x0101010101010101ull;

inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// 0x80 in each byte of `x` (all below 0x80) that lies in [lo, hi].
constexpr uint64_t InRange(uint64_t x, uint8_t lo, uint8_t hi) {
  const uint64_t atLeast = x + kOnes * (0x80 - lo);
  const uint64_t above = x + kOnes * (0x7f - hi);
  return atLeast & ~above & (kOnes * 0x80);
}

// The four bytes spelled by the eight lowercase hexadecimal digits of `x`,
// and whether they all are such digits.
inline bool HexToBytes(uint64_t x, char* out) {
  const bool ok =
      (x & kOnes * 0x80) == 0 && (InRange(x, '0', '9') | InRange(x, 'a', 'f')) == kOnes * 0x80;
  const uint64_t n = (x & kOnes * 0x0f) + ((x >> 6) & kOnes) * 9;  // each digit's value
  uint64_t v = ((n & 0x000f000f000f000full) << 4) | ((n >> 8) & 0x000f000f000f000full);
  v = (v | v >> 8) & 0x0000ffff0000ffffull;
  v = (v | v >> 16) & 0xffffffffull;
  const auto four = static_cast<uint32_t>(v);
  std::memcpy(out, &four, sizeof four);
  return ok;
}

// The eight lowercase hexadecimal digits of the four bytes at `p`.
inline uint64_t BytesToHex(const char* p) {
  uint32_t four;
  std::memcpy(&four, p, sizeof four);
  uint64_t y = four;
  y = (y | y << 16) & 0x0000ffff0000ffffull;
  y = (y | y << 8) & 0x00ff00ff00ff00ffull;
  const uint64_t z = ((y >> 4) & 0x000f000f000f000full) | ((y & 0x000f000f000f000full) << 8);
  const uint64_t letters = ((z + kOnes * 6) >> 4) & kOnes;  // 1 for the digits 10..15
  return z + kOnes * '0' + letters * ('a' - '0' - 10);
}

inline bool DashesAt(const char* text) {
  return text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-';
}

// The 32 digits of a UUID text without its dashes, as four words.
inline void DigitWords(const char* text, uint64_t (&w)[4]) {
  w[0] = Load8(text);
  w[1] = (Load8(text + 9) & 0xffffffffull) | Load8(text + 14) << 32;
  w[2] = (Load8(text + 19) & 0xffffffffull) | Load8(text + 24) << 32;
  w[3] = Load8(text + 28);
}

}  // namespace uuid_internal

// Writes the 16 bytes of `text` to `out` when it is a UUID in canonical
// lowercase form, so that UnpackUuid gives back the very same text; answers
// whether it is.
inline bool PackUuid(std::string_view text, char* out) {
  using namespace uuid_internal;
  if (text.size() != kUuidText || !DashesAt(text.data())) return false;
  uint64_t w[4];
  DigitWords(text.data(), w);
  bool ok = true;
  for (int i = 0; i < 4; ++i) ok &= HexToBytes(w[i], out + 4 * i);
  return ok;
}

// Writes the 36 bytes of the text whose 16 bytes are at `packed` to `out`.
inline void UnpackUuid(const char* packed, char* out) {
  using namespace uuid_internal;
  uint64_t w[4];
  for (int i = 0; i < 4; ++i) w[i] = BytesToHex(packed + 4 * i);
  std::memcpy(out, &w[0], 8);
  out[8] = '-';
  std::memcpy(out + 9, &w[1], 4);
  out[13] = '-';
  const uint64_t w1High = w[1] >> 32, w2High = w[2] >> 32;
  std::memcpy(out + 14, &w1High, 4);
  out[18] = '-';
  std::memcpy(out + 19, &w[2], 4);
  out[23] = '-';
  std::memcpy(out + 24, &w2High, 4);
  std::memcpy(out + 28, &w[3], 8);
}

// Whether `text` (36 bytes) is the text of the 16 bytes at `packed`.
inline bool UuidIs(const char* packed, const char* text) {
  using namespace uuid_internal;
  if (!DashesAt(text)) return false;
  uint64_t w[4];
  DigitWords(text, w);
  uint64_t diff = 0;
  for (int i = 0; i < 4; ++i) diff |= w[i] ^ BytesToHex(packed + 4 * i);
  return diff == 0;
}

}  // namespace veltra::storage::memory::internal

#endif  // VELTRA_STORAGE_MEMORY_INTERNAL_UUID_TEXT_H_
