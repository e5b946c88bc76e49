// What a heap block of the in-memory store costs the process: the
// allocator's size classes and headers, so that the memory budget counts
// what is really resident rather than the bytes asked for.
#ifndef VELTRA_STORAGE_MEMORY_INTERNAL_ALLOC_COST_H_
#define VELTRA_STORAGE_MEMORY_INTERNAL_ALLOC_COST_H_

#include <algorithm>
#include <cstddef>

namespace veltra::storage::memory::internal {

// Blocks from this size on are mapped from the system one by one, rounded
// up to whole pages, and go straight back when freed: the services fix the
// allocator's threshold there (see examples/web/common/serve.cc), so that
// the garbage a request with a long login id leaves is never kept.
inline constexpr size_t kLargeBlock = 128 * 1024;
inline constexpr size_t kPage = 4096;

// The bytes a block of `n` bytes takes: below kLargeBlock a chunk of the
// allocator's (an 8-byte header, 16-byte steps, at least 32 bytes); from
// it on its own pages with a 16-byte header.
inline size_t AllocationCost(size_t n) {
  if (n >= kLargeBlock) return (n + 16 + kPage - 1) / kPage * kPage;
  return std::max<size_t>(32, (n + 8 + 15) / 16 * 16);
}

// The bytes a std::string of `length` bytes holds on the heap (none while
// it fits in the object itself).
inline size_t StringHeapCost(size_t length) {
  return length <= 15 ? 0 : AllocationCost(length + 1);
}

}  // namespace veltra::storage::memory::internal

#endif  // VELTRA_STORAGE_MEMORY_INTERNAL_ALLOC_COST_H_
