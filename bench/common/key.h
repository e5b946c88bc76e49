// The benchmarks' store keys: "veltra:token:" and 16 hex digits, spread over
// the key space like token keys are.
#ifndef VELTRA_BENCH_COMMON_KEY_H_
#define VELTRA_BENCH_COMMON_KEY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace veltra::bench {

inline constexpr size_t kKeyLength = 13 + 16;

// The key of entry `i`, written into `buf` (a request brings its key in a
// fresh buffer, so building it there keeps the key-picking cost small and
// the key's bytes in cache, as they would be).
inline std::string_view KeyOf(size_t i, char (&buf)[kKeyLength]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::memcpy(buf, "veltra:token:", 13);
  uint64_t x = i * 0x9e3779b97f4a7c15ULL;
  for (int d = 15; d >= 0; --d, x >>= 4) buf[13 + d] = kHex[x & 15];
  return std::string_view(buf, kKeyLength);
}

}  // namespace veltra::bench

#endif  // VELTRA_BENCH_COMMON_KEY_H_
