// The in-memory store: a hash map with per-key expiry in whole Unix seconds,
// and a sweeper thread that removes expired entries once a minute.
//
// The map is split into shards by key hash, each guarded by its own
// writer-preferring reader-writer lock, so that writers of different keys do
// not wait for each other and a growing map rehashes one small shard at a
// time. Every operation on one key does its work under one hold of its
// shard's lock (Expire and SetIfExists may first answer under the shared
// lock alone), so it stays atomic with respect to every other operation.
//
// An entry set with a positive duration d expires at the second
// floor((now + d) / 1s) and stays live through the whole of that second, so
// it is visible for more than d and at most d + 1s. An expired entry is
// hidden from Get, Exists, Keys, TTL and SetIfExists at once, but is kept
// (and can be brought back by Expire) until a sweep pass, Set or Delete
// removes or replaces it.
//
// Memory budget. A store may be given a budget in bytes (Options): each
// entry is charged its key's bytes, its value's bytes (a text's length; the
// size of a std::any for a value of another kind) and kEntryOverhead, or,
// for a long entry, what its heap block really takes (the allocator's size
// classes and pages) and its slot, whichever is more; an index is charged
// its block, its map and its members' bytes the same way. A Set,
// SetIfExists or IndexAdd of a new member that would take the sum above the
// budget fails with "storage full" and changes nothing; replacing an entry
// charges only the difference, so a write that does not grow the entry
// always lands. Reads, deletes, Expire and the sweeper are never refused,
// and whatever they remove gives its charge back at once. An expired entry
// is charged until it is swept or replaced. Blocks of 128 KiB and more are
// counted as mapped pages of their own: a process that holds the budget to
// its resident memory fixes the allocator's mapping threshold there
// (mallopt M_MMAP_THRESHOLD), as the demo services do, so that freed long
// blocks go back to the system rather than stay in its heaps.
#ifndef VELTRA_STORAGE_MEMORY_MEMORY_H_
#define VELTRA_STORAGE_MEMORY_MEMORY_H_

#include <chrono>
#include <cstddef>
#include <memory>

#include "veltra/core/adapter/storage.h"
#include "veltra/platform/env/env.h"

namespace veltra::storage::memory {

struct Options {
  // The most bytes the entries may be charged (see above); 0 for no limit.
  size_t MemoryBudget = 0;
  // How often the sweeper runs a pass; must be positive.
  std::chrono::nanoseconds SweepInterval = std::chrono::seconds(60);
};

// An empty store on the system clock, its sweeper already running.
std::shared_ptr<core::adapter::Storage> NewStorage();

// An empty store reading the time from `env.clock`, its sweeper already
// running.
std::shared_ptr<core::adapter::Storage> NewStorage(const platform::env::Env& env);

// The same with `options`. A missing clock or a sweep interval that is not
// positive is a fault (base::Fault).
std::shared_ptr<core::adapter::Storage> NewStorage(const platform::env::Env& env,
                                                   const Options& options);

// The budget the services give their store: a quarter of the machine's
// physical memory (sysconf), or 0 (no limit) when that cannot be read.
size_t DefaultMemoryBudget();

}  // namespace veltra::storage::memory

#endif  // VELTRA_STORAGE_MEMORY_MEMORY_H_
