/*
 * Global allocation, plain or aligned, adds to two shared atomic counters and then takes memory
 * from the C heap. Each delete form hands it back with free, which accepts blocks from malloc and
 * aligned_alloc alike. Nothing is subtracted on release, so a caller measures a stretch of work by
 * subtracting two snapshots.
 */
#include "veltra/bench/common/allocs.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace veltra::bench {
namespace {

std::atomic<uint64_t> calls{0};
std::atomic<uint64_t> bytes{0};

void* Allocate(std::size_t n) {
  calls.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken here for exhausted memory, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t n, std::align_val_t a) {
  calls.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(n, std::memory_order_relaxed);
  const std::size_t align = static_cast<std::size_t>(a);
  // The size is rounded up to a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64
  // * 64 = 128, while the counter has added 100.
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

}  // namespace

AllocCount Allocs() {
  return {calls.load(std::memory_order_relaxed), bytes.load(std::memory_order_relaxed)};
}

}  // namespace veltra::bench

void* operator new(std::size_t n) { return veltra::bench::Allocate(n); }
void* operator new[](std::size_t n) { return veltra::bench::Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return veltra::bench::AllocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return veltra::bench::AllocateAligned(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
