// Variable-length numbers: seven bits a byte, low bits first, the top bit set
// on every byte but the last (one byte below 128).
#ifndef VELTRA_STORAGE_MEMORY_INTERNAL_VARINT_H_
#define VELTRA_STORAGE_MEMORY_INTERNAL_VARINT_H_

#include <cstddef>
#include <cstdint>

namespace veltra::storage::memory::internal {

// The bytes `v` takes.
inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Writes `v` at `p`; answers the byte after it.
inline char* PutVarint(char* p, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>((v & 0x7f) | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

// Reads the number at `p` into `v`; answers the byte after it.
inline const char* GetVarint(const char* p, uint64_t& v) {
  auto b = static_cast<uint8_t>(*p++);
  v = b & 0x7f;
  for (int shift = 7; b & 0x80; shift += 7) {
    b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
  }
  return p;
}

}  // namespace veltra::storage::memory::internal

#endif  // VELTRA_STORAGE_MEMORY_INTERNAL_VARINT_H_
