// Counts the heap allocations of the whole process, for benchmarks that
// report allocations per operation. Linking bench/common/allocs.cc into a
// program replaces the global operator new and delete with counting ones.
#ifndef VELTRA_BENCH_COMMON_ALLOCS_H_
#define VELTRA_BENCH_COMMON_ALLOCS_H_

#include <cstdint>

namespace veltra::bench {

struct AllocCount {
  uint64_t Calls = 0;  // operator new calls
  uint64_t Bytes = 0;  // bytes asked for
};

// The allocations made so far by every thread.
AllocCount Allocs();

}  // namespace veltra::bench

#endif  // VELTRA_BENCH_COMMON_ALLOCS_H_
