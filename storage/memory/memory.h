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
#ifndef VELTRA_STORAGE_MEMORY_MEMORY_H_
#define VELTRA_STORAGE_MEMORY_MEMORY_H_

#include <chrono>
#include <memory>

#include "veltra/core/adapter/storage.h"
#include "veltra/platform/env/env.h"

namespace veltra::storage::memory {

struct Options {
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

}  // namespace veltra::storage::memory

#endif  // VELTRA_STORAGE_MEMORY_MEMORY_H_
