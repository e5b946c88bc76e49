// The cryptographically secure random source, behind an interface so that a
// failing source can be injected in tests.
#ifndef VELTRA_PLATFORM_RANDOM_RANDOM_H_
#define VELTRA_PLATFORM_RANDOM_RANDOM_H_

#include <cstdint>
#include <memory>
#include <span>

#include "veltra/base/error.h"

namespace veltra::platform::random {

class Source {
 public:
  virtual ~Source() = default;

  // Fills `out` entirely with random bytes, or fails and leaves it undefined.
  virtual base::Status Fill(std::span<uint8_t> out) = 0;

  // A number drawn uniformly from [0, bound), 1 <= bound <= 256, by
  // rejection: draws a byte, keeps the fewest low bits that can hold
  // bound - 1 and draws again while the value is not below `bound`. Never
  // reduces modulo `bound`. A bound outside [1, 256] throws base::Fault. A
  // failure of `Fill` is returned unchanged.
  base::Result<uint32_t> Uniform(uint32_t bound);
};

// The operating system's CSPRNG through OpenSSL's RAND_bytes. One shared
// instance, safe for concurrent use. Small requests are served from a
// per-thread block drawn from RAND_bytes at once: each byte is handed out
// once and wiped as it is, and a forked child never reuses a byte of the
// block it inherited.
std::shared_ptr<Source> SystemSource();

}  // namespace veltra::platform::random

#endif  // VELTRA_PLATFORM_RANDOM_RANDOM_H_
