// The in-memory store's class, behind the factories of memory.h (which
// documents its behaviour); the store's own tests and benchmarks use it
// directly for Sweep and HeldCount.
#ifndef VELTRA_STORAGE_MEMORY_INTERNAL_MEMORY_H_
#define VELTRA_STORAGE_MEMORY_INTERNAL_MEMORY_H_

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/base/mutex.h"
#include "veltra/base/rw_mutex.h"
#include "veltra/core/adapter/storage.h"
#include "veltra/core/adapter/value.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/env/env.h"
#include "veltra/storage/memory/internal/alloc_cost.h"
#include "veltra/storage/memory/internal/entry.h"
#include "veltra/storage/memory/internal/index.h"
#include "veltra/storage/memory/memory.h"

namespace veltra::storage::memory::internal {

class Storage final : public core::adapter::Storage {
 public:
  using Duration = core::adapter::Duration;
  using Value = core::adapter::Value;

  // How often the sweeper runs a pass.
  static constexpr std::chrono::nanoseconds kSweepInterval = Options{}.SweepInterval;

  // What an entry is charged beyond its key and value bytes: its block's
  // header and the allocator's share of it, and its slot in a shard's table
  // with that table's spare room.
  static constexpr size_t kEntryOverhead = 96;

  // An empty store reading the time from `env.clock`. Starts the sweeper,
  // which runs its first pass `sweepInterval` (steady time) from now and
  // then one every `sweepInterval`. A missing clock or an interval that is
  // not positive is a fault. Prefer `NewStorage`.
  explicit Storage(const platform::env::Env& env,
                   std::chrono::nanoseconds sweepInterval = kSweepInterval);
  // The same, with the sweep interval and memory budget of `options`.
  Storage(const platform::env::Env& env, const Options& options);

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
  // Takes only the shared lock when the entry already has that expiry.
  base::Status Expire(std::string_view key, Duration expiration) override;

  // Fails with "key not found: <key>" for a missing key and "key expired:
  // <key>" for an expired one, which stays held.
  base::Result<Value> Get(std::string_view key) override;

  // Never fails; see core::adapter::GlobMatch for the pattern syntax.
  base::Result<std::vector<std::string>> Keys(std::string_view pattern) override;

  // Fails with "storage full" when the write would take the store beyond
  // its memory budget; nothing is changed then.
  base::Status Set(std::string_view key, Value value, Duration expiration) override;

  // The exact time until the entry disappears: the end of its expiration
  // second minus now, or Duration::max() if that does not fit.
  base::Result<Duration> TTL(std::string_view key) override;

  // Atomic: the live check and the write happen under one exclusive hold.
  // An expired entry counts as missing and is left as it is. A write that
  // would store the very text and expiry already held is answered under the
  // shared lock without writing. Fails with "storage full" as Set does.
  base::Result<bool> SetIfExists(std::string_view key, Value value, Duration expiration) override;

  // Atomic under one exclusive hold. Never fails.
  base::Result<std::optional<Value>> GetDelete(std::string_view key) override;
  base::Result<bool> ExpireIfHolds(std::string_view key, std::string_view expected,
                                   Duration expiration) override;

  // Indexes are kept apart from the entries, under the same shard lock as
  // the entries of their key; an index is live while one of its members is.
  // Charged as entries are (an index's block, map and members); adding a
  // member beyond the budget fails with "storage full" and changes nothing.
  // The others never fail.
  base::Status IndexAdd(std::string_view key, std::string_view member,
                        Duration expiration) override;
  base::Result<bool> IndexRenew(std::string_view key, std::string_view member,
                                Duration expiration) override;
  base::Status IndexRemove(std::string_view key, std::string_view member) override;
  base::Result<std::vector<std::string>> IndexMembers(std::string_view key) override;
  // Never fails.
  base::Result<std::vector<std::string>> IndexTrim(std::string_view key, size_t keep,
                                                   std::string_view spare) override;
  // Atomic under one exclusive hold. Never fails.
  base::Result<bool> ExpireIfLater(std::string_view key, Duration expiration) override;

  // The batch one write after the other, each under its own hold, the
  // index's member count told for a kIndexAdd.
  [[nodiscard]] std::vector<base::Status> Apply(std::span<core::adapter::Write> writes) override;

  // Runs one sweep pass now: removes every entry that is expired at this
  // moment, holding each shard's exclusive lock while it walks that shard.
  void Sweep();

  // The number of entries and indexes held, expired ones included.
  size_t HeldCount() const;

  // The bytes the held entries are charged, expired ones included.
  size_t ChargedBytes() const { return charged_.load(std::memory_order_relaxed); }

  // What a slot of a shard's table costs, with the table's spare room.
  static constexpr size_t kSlotBytes = 40;
  // The most a block header of an entry takes (entry.h).
  static constexpr size_t kEntryHeaderBytes = sizeof(Entry) + 21;

  // What an entry is charged (see the memory budget in memory.h): its key
  // and value bytes and kEntryOverhead, or for a long entry what its block
  // really takes (alloc_cost.h) and its slot, whichever is more.
  static size_t ChargeOf(const Entry& entry) {
    const size_t bytes = entry.Footprint();
    return std::max(bytes + kEntryOverhead, AllocationCost(bytes + kEntryHeaderBytes) + kSlotBytes);
  }
  // The most an index's block and map grow by when a few members turn it
  // from the small form into a map.
  static constexpr size_t kSmallIndexGrowth = 768;
  // What an index is charged: its block, its map and its slot.
  static size_t ChargeOf(const Index& index) { return index.Charge() + kSlotBytes; }

 private:
  // The expiration second for an entry stored now with duration `d`.
  int64_t expirationAfter(Duration d) const;

  // Whether an entry with `expiration` is expired at Unix second `nowS`.
  static bool expiredAt(int64_t expiration, int64_t nowS) {
    return expiration != 0 && expiration < nowS;
  }

  // Whether an entry with `expiration` is expired now (reads the clock only
  // for expiring entries).
  bool expired(int64_t expiration) const {
    return expiration != 0 && expiration < clock_->NowSeconds();
  }

  void runSweeper();

  // Takes `grown` more bytes from the budget (answers false, taking
  // nothing, when they do not fit), or gives `shrunk` back.
  bool charge(size_t grown);
  void refund(size_t shrunk) { charged_.fetch_sub(shrunk, std::memory_order_relaxed); }
  // Takes `grown` more bytes whatever the budget (undoing a refused change).
  void force(size_t grown) { charged_.fetch_add(grown, std::memory_order_relaxed); }
  // Settles the charge of an index that went from `before` to `after` bytes.
  void settle(size_t before, size_t after) {
    if (after >= before) {
      force(after - before);
    } else {
      refund(before - after);
    }
  }
  // Charges the change from `old` (null: none) to `replacement`.
  bool recharge(const Entry* old, const Entry& replacement);

  // A set of entries keyed by the entry's own key bytes, so the key is
  // stored once. A slot is the entry pointer and the key's hash (16 bytes,
  // with the table's control byte 17 per slot), so that a growing shard
  // moves its slots without reading its entries. The pointer is `mutable`
  // so that a value can be replaced in place (the key, and with it the
  // hash, stays the same).
  template <typename T>
  struct SlotOf {
    mutable typename T::Ptr Item;
    size_t Hash;
  };
  using Slot = SlotOf<Entry>;
  using IndexSlot = SlotOf<Index>;
  // The hash of a key.
  static size_t hashOf(std::string_view k) {
    return absl::Hash<absl::string_view>{}(absl::string_view(k.data(), k.size()));
  }
  // A key looked up with its hash, computed once per operation for both the
  // shard and the shard's map.
  struct HashedKey {
    explicit HashedKey(std::string_view k) : Key(k), Hash(hashOf(k)) {}
    std::string_view Key;
    size_t Hash;
  };
  template <typename T>
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const HashedKey& k) const { return k.Hash; }
    size_t operator()(const SlotOf<T>& s) const { return s.Hash; }
  };
  template <typename T>
  struct KeyEq {
    using is_transparent = void;
    bool operator()(const HashedKey& a, const SlotOf<T>& b) const { return b.Item->HasKey(a.Key); }
    bool operator()(const SlotOf<T>& a, const HashedKey& b) const { return a.Item->HasKey(b.Key); }
    bool operator()(const SlotOf<T>& a, const SlotOf<T>& b) const {
      return a.Item->WithKey([&](std::string_view k) { return b.Item->HasKey(k); });
    }
  };
  using Map = absl::flat_hash_set<Slot, KeyHash<Entry>, KeyEq<Entry>>;
  static_assert(sizeof(Slot) == sizeof(Entry*) + sizeof(size_t));

  // The indexes, in the same form: a slot is the index's block (index.h)
  // and its key's hash.
  using IndexMap = absl::flat_hash_set<IndexSlot, KeyHash<Index>, KeyEq<Index>>;

  // Gives back the charge of every entry in `map` and every index in
  // `indexes`.
  void refundAll(const Map& map, const IndexMap& indexes);

  struct alignas(64) Shard {
    mutable base::RwMutex Mu;
    Map Data VELTRA_GUARDED_BY(Mu);
    IndexMap Indexes VELTRA_GUARDED_BY(Mu);
  };

  // Adds or renews `member`; `members`, when given, gets the index's live
  // member count after the write.
  base::Result<bool> putMember(std::string_view key, std::string_view member, Duration expiration,
                               bool onlyIfPresent, size_t* members = nullptr);
  // Many small shards: a shard that grows rehashes under its exclusive lock,
  // and a small one does so quickly.
  static constexpr size_t kShardBits = 8;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  // The shard of a key: its hash's top bits (the map itself uses the low
  // ones).
  Shard& shardOf(const HashedKey& k) const {
    return shards_[k.Hash >> (sizeof(size_t) * 8 - kShardBits)];
  }

  const std::shared_ptr<platform::clock::Clock> clock_;
  const std::chrono::nanoseconds sweepInterval_;
  const size_t budget_;  // 0: no limit
  std::atomic<size_t> charged_{0};

  const std::unique_ptr<Shard[]> shards_;

  base::Mutex sweeperMu_;
  base::CondVar sweeperCv_;
  bool stopping_ VELTRA_GUARDED_BY(sweeperMu_) = false;
  std::thread sweeper_;  // last, so it starts after everything it uses
};

}  // namespace veltra::storage::memory::internal

#endif  // VELTRA_STORAGE_MEMORY_INTERNAL_MEMORY_H_
