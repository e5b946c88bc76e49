// The in-memory store: a hash map with per-key expiry in whole Unix seconds,
// guarded by one writer-preferring reader-writer lock, and a sweeper thread
// that removes expired entries once a minute.
//
// An entry set with a positive duration d expires at the second
// floor((now + d) / 1s) and stays live through the whole of that second, so
// it is visible for more than d and at most d + 1s. An expired entry is
// hidden from Get, Exists, Keys, TTL and SetIfExists at once, but is kept
// (and can be brought back by Expire) until a sweep pass, Set or Delete
// removes or replaces it.
#ifndef VELTRA_STORAGE_MEMORY_MEMORY_H_
#define VELTRA_STORAGE_MEMORY_MEMORY_H_

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/rw_mutex.h"
#include "core/adapter/storage.h"
#include "core/adapter/value.h"
#include "platform/clock/clock.h"
#include "platform/env/env.h"

namespace veltra::storage::memory {

class Storage final : public core::adapter::Storage {
 public:
  using Duration = core::adapter::Duration;
  using Value = core::adapter::Value;

  // How often the sweeper runs a pass.
  static constexpr std::chrono::nanoseconds kSweepInterval = std::chrono::seconds(60);

  // An empty store reading the time from `env.clock`. Starts the sweeper,
  // which runs its first pass `sweep_interval` (steady time) from now and
  // then one every `sweep_interval`. A missing clock or an interval that is
  // not positive is a fault. Prefer `NewStorage`.
  explicit Storage(const platform::env::Env& env,
                   std::chrono::nanoseconds sweep_interval = kSweepInterval);

  // Wakes the sweeper and waits for it to end; no pass runs afterwards.
  ~Storage() override;

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Never fails.
  base::Status Clear() override;

  // Never fails.
  base::Status Delete(std::string_view key) override;

  bool Exists(std::string_view key) override;

  // Fails with "key not found: <key>" when no entry, live or expired, is held.
  base::Status Expire(std::string_view key, Duration expiration) override;

  // Fails with "key not found: <key>" for a missing key and "key expired:
  // <key>" for an expired one, which stays held.
  base::Result<Value> Get(std::string_view key) override;

  // Never fails; see GlobMatch for the pattern syntax.
  base::Result<std::vector<std::string>> Keys(std::string_view pattern) override;

  // Never fails.
  base::Status Set(std::string_view key, Value value, Duration expiration) override;

  // The exact time until the entry disappears: the end of its expiration
  // second minus now, or Duration::max() if that does not fit.
  base::Result<Duration> TTL(std::string_view key) override;

  // Atomic: the live check and the write happen under one exclusive hold.
  // An expired entry counts as missing and is left as it is. Never fails.
  base::Result<bool> SetIfExists(std::string_view key, Value value, Duration expiration) override;

  // Runs one sweep pass now: removes every entry that is expired at this
  // moment, under the exclusive lock.
  void Sweep();

  // The number of entries held, expired ones included.
  size_t HeldCount() const;

 private:
  struct Item {
    Value value;
    // The last Unix second in which the entry is live; 0 for never expires.
    int64_t expiration = 0;
  };

  // The expiration second for an entry stored now with duration `d`.
  int64_t ExpirationAfter(Duration d) const;

  // Whether `item` is expired at Unix second `now_s`.
  static bool ExpiredAt(const Item& item, int64_t now_s) {
    return item.expiration != 0 && item.expiration < now_s;
  }

  // Whether `item` is expired now (reads the clock only for expiring items).
  bool Expired(const Item& item) const {
    return item.expiration != 0 && item.expiration < clock_->NowSeconds();
  }

  void RunSweeper();

  // Hashing and equality over std::string_view, so that lookups by a
  // std::string_view key make no std::string. (This absl's own string_view is
  // a distinct type, so its default string functors do not take one.)
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const {
      return absl::Hash<absl::string_view>{}(absl::string_view(key.data(), key.size()));
    }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  const std::shared_ptr<platform::clock::Clock> clock_;
  const std::chrono::nanoseconds sweep_interval_;

  mutable base::RwMutex mu_;
  absl::flat_hash_map<std::string, Item, KeyHash, KeyEq> data_;  // guarded by mu_

  std::mutex sweeper_mu_;
  std::condition_variable sweeper_cv_;
  bool stopping_ = false;  // guarded by sweeper_mu_
  std::thread sweeper_;    // last, so it starts after everything it uses
};

// An empty store on the system clock, its sweeper already running.
std::shared_ptr<core::adapter::Storage> NewStorage();

// An empty store reading the time from `env.clock`, its sweeper already
// running.
std::shared_ptr<core::adapter::Storage> NewStorage(const platform::env::Env& env);

}  // namespace veltra::storage::memory

#endif  // VELTRA_STORAGE_MEMORY_MEMORY_H_
