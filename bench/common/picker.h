// A cheap per-thread pseudo-random index for benchmarks (xorshift64): the
// same sequence for the same thread in every run, no shared state.
#ifndef VELTRA_BENCH_COMMON_PICKER_H_
#define VELTRA_BENCH_COMMON_PICKER_H_

#include <cstddef>
#include <cstdint>

namespace veltra::bench {

class Picker {
 public:
  explicit Picker(int thread) : x_(0x2545f4914f6cdd1dULL * static_cast<uint64_t>(thread + 1)) {}

  // The next index below `n`, a power of two.
  size_t Next(size_t n) {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return static_cast<size_t>(x_ & (n - 1));
  }

 private:
  uint64_t x_;
};

}  // namespace veltra::bench

#endif  // VELTRA_BENCH_COMMON_PICKER_H_
