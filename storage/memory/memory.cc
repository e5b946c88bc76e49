/*
 * Keeps entries and indexes in hash maps split over separately locked shards, with expiry by whole
 * seconds and an optional limit on the total charge. An operation on one key hashes it once, picks
 * the shard from that and takes the shard's lock, shared to read and exclusive to change;
 * operations on the whole store visit the shards one at a time. The total in charged_ is common to
 * all shards and is adjusted under the lock of the shard being changed. Expired entries stay in
 * place until they are replaced, deleted, cleared or removed by Sweep, which a background thread
 * runs from construction until the destructor joins it.
 */
#include "veltra/storage/memory/internal/memory.h"

#include <unistd.h>

#include <limits>
#include <utility>

#include "veltra/core/adapter/glob.h"

namespace veltra::storage::memory::internal {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

std::unexpected<base::Error> NotFound(std::string_view key) {
  return base::Fail(core::adapter::KeyNotFound(key));
}

std::unexpected<base::Error> KeyExpired(std::string_view key) {
  std::string text = "key expired: ";
  text.append(key);
  return base::Fail(base::ErrorCode::kNotFound, std::move(text));
}

}  // namespace

Storage::Storage(const platform::env::Env& env, std::chrono::nanoseconds sweepInterval)
    : Storage(env, Options{.SweepInterval = sweepInterval}) {}

Storage::Storage(const platform::env::Env& env, const Options& options)
    : clock_(env.Clock),
      sweepInterval_(options.SweepInterval),
      budget_(options.MemoryBudget),
      shards_(new Shard[kShards]) {
  if (clock_ == nullptr) throw base::Fault("memory store: no clock");
  if (sweepInterval_.count() <= 0)
    throw base::Fault("memory store: sweep interval must be positive");
  // Started last: an exception thrown above with the thread already running would destroy a
  // joinable std::thread, which ends the process.
  sweeper_ = std::thread([this] { runSweeper(); });
}

Storage::~Storage() {
  {
    // Setting the flag under the mutex keeps the sweeper from missing the signal between its check
    // of stopping_ and its wait.
    base::MutexLock lock(&sweeperMu_);
    stopping_ = true;
  }
  sweeperCv_.Signal();
  // Waits for a sweep in progress to finish, since it still uses the shards and the clock.
  sweeper_.join();
}

// Answers the last second in which the entry is live, with 0 meaning that it never expires; a zero
// or negative duration gives 0.
int64_t Storage::expirationAfter(Duration d) const {
  return d.count() <= 0 ? 0 : core::adapter::LastLiveSecond(clock_->NowNanos(), d);
}

// Adds `grown` to the total unless that would pass the budget; a budget of 0 means no limit. The
// test subtracts instead of adding so that nothing wraps: with budget 100, total 70 and growth 40,
// 70 > 60 refuses. A failed exchange reloads `now`, so the budget is tested again against the
// current total.
bool Storage::charge(size_t grown) {
  size_t now = charged_.load(std::memory_order_relaxed);
  do {
    if (budget_ != 0 && (grown > budget_ || now > budget_ - grown)) return false;
  } while (!charged_.compare_exchange_weak(now, now + grown, std::memory_order_relaxed));
  return true;
}

// Charges only the difference, so a replacement that is no larger succeeds even when the budget is
// used up: 80 replaced by 100 charges 20, 100 by 80 refunds 20. The caller holds the shard's
// exclusive lock, which keeps `old` in place until the swap.
bool Storage::recharge(const Entry* old, const Entry& replacement) {
  const size_t before = old != nullptr ? ChargeOf(*old) : 0;
  const size_t after = ChargeOf(replacement);
  if (after <= before) {
    refund(before - after);
    return true;
  }
  return charge(after - before);
}

void Storage::refundAll(const Map& map, const IndexMap& indexes) {
  size_t total = 0;
  for (const Slot& s : map) total += ChargeOf(*s.Item);
  for (const IndexSlot& s : indexes) total += ChargeOf(*s.Item);
  refund(total);
}

// Not atomic over the whole store: a key set in a shard already passed survives.
base::Status Storage::Clear() {
  for (size_t i = 0; i < kShards; ++i) {
    Map removed;  // freed after unlocking
    IndexMap removedIndexes;
    base::WriterLock lock(&shards_[i].Mu);
    removed.swap(shards_[i].Data);
    removedIndexes.swap(shards_[i].Indexes);
    refundAll(removed, removedIndexes);
  }
  return base::Ok();
}

base::Status Storage::Delete(std::string_view key) {
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  Map::node_type removed;  // freed after unlocking
  base::WriterLock lock(&shard.Mu);
  if (auto it = shard.Data.find(k); it != shard.Data.end()) {
    // Before the extract, which leaves `it` unusable. A key that is not held is no error.
    refund(ChargeOf(*it->Item));
    removed = shard.Data.extract(it);
  }
  IndexMap::node_type removedIndex;
  if (auto it = shard.Indexes.find(k); it != shard.Indexes.end()) {
    refund(ChargeOf(*it->Item));
    removedIndex = shard.Indexes.extract(it);
  }
  return base::Ok();
}

bool Storage::Exists(std::string_view key) {
  const HashedKey k(key);
  const Shard& shard = shardOf(k);
  base::ReaderLock lock(&shard.Mu);
  auto it = shard.Data.find(k);
  // An entry in Data decides the answer even when it has expired; the indexes are looked at only
  // when there is none.
  if (it != shard.Data.end()) return !expired(it->Item->Expiration);
  if (shard.Indexes.empty()) return false;
  auto index = shard.Indexes.find(k);
  return index != shard.Indexes.end() && index->Item->LiveAt(clock_->NowSeconds());
}

base::Status Storage::Expire(std::string_view key, Duration expiration) {
  const int64_t second = expirationAfter(expiration);
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  {
    base::ReaderLock lock(&shard.Mu);
    auto it = shard.Data.find(k);
    if (it == shard.Data.end()) return NotFound(key);
    if (it->Item->Expiration == second) return base::Ok();  // nothing to change
  }
  base::WriterLock lock(&shard.Mu);
  // Looked up again because the entry may have been removed or replaced between the two locks.
  auto it = shard.Data.find(k);
  if (it == shard.Data.end()) return NotFound(key);
  it->Item->Expiration = second;
  return base::Ok();
}

base::Result<Storage::Value> Storage::Get(std::string_view key) {
  const HashedKey k(key);
  const Shard& shard = shardOf(k);
  base::ReaderLock lock(&shard.Mu);
  auto it = shard.Data.find(k);
  if (it == shard.Data.end()) return NotFound(key);
  if (expired(it->Item->Expiration)) return KeyExpired(key);
  return it->Item->Value();
}

// Each shard is read at its own moment, so the result is not a snapshot of the whole store.
base::Result<std::vector<std::string>> Storage::Keys(std::string_view pattern) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < kShards; ++i) {
    base::ReaderLock lock(&shards_[i].Mu);
    const int64_t nowS = clock_->NowSeconds();
    for (const Slot& slot : shards_[i].Data) {
      if (expiredAt(slot.Item->Expiration, nowS)) continue;
      slot.Item->WithKey([&](std::string_view k) {
        if (core::adapter::GlobMatch(pattern, k)) keys.emplace_back(k);
      });
    }
    for (const IndexSlot& slot : shards_[i].Indexes) {
      if (!slot.Item->LiveAt(nowS)) continue;
      slot.Item->WithKey([&](std::string_view k) {
        if (core::adapter::GlobMatch(pattern, k)) keys.emplace_back(k);
      });
    }
  }
  return keys;
}

base::Status Storage::Set(std::string_view key, Value value, Duration expiration) {
  // Built before locking; the replaced entry is swapped into `entry` and
  // freed after the lock is released (`entry` outlives `lock`).
  Entry::Ptr entry = Entry::Make(key, std::move(value), expirationAfter(expiration));
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Data.find(k);
  // Charged before the map is touched, so a refusal leaves the old entry as it was. An expired
  // entry still held counts as the old one.
  if (!recharge(it != shard.Data.end() ? it->Item.get() : nullptr, *entry)) {
    return base::Fail(core::adapter::StorageFull());
  }
  if (it != shard.Data.end()) {
    it->Item.swap(entry);  // the key was there: replace its entry
  } else {
    shard.Data.emplace(Slot{std::move(entry), k.Hash});
  }
  return base::Ok();
}

// Counts to the nanosecond although expiry is kept in seconds. With expiration 12 and the clock at
// 10.25 s, nowS is 10 and leftS is 3, and taking off the 0.25 s already gone leaves 2.75 s.
base::Result<Storage::Duration> Storage::TTL(std::string_view key) {
  const HashedKey k(key);
  const Shard& shard = shardOf(k);
  base::ReaderLock lock(&shard.Mu);
  auto it = shard.Data.find(k);
  if (it == shard.Data.end()) return NotFound(key);
  const int64_t expiration = it->Item->Expiration;
  if (expiration == 0) return kNoExpiry;
  const int64_t now = clock_->NowNanos();
  const int64_t nowS = platform::clock::Clock::FloorDiv(now, kNanosPerSecond);
  if (expiration < nowS) return NotFound(key);
  // The entry disappears at the start of second expiration + 1.
  const int64_t leftS = expiration - nowS + 1;  // >= 1, no overflow
  // Beyond this the product below would overflow, so the answer is capped.
  if (leftS > std::numeric_limits<int64_t>::max() / kNanosPerSecond) return Duration::max();
  return Duration(leftS * kNanosPerSecond - (now - nowS * kNanosPerSecond));
}

base::Result<bool> Storage::SetIfExists(std::string_view key, Value value, Duration expiration) {
  const int64_t second = expirationAfter(expiration);
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  {
    // A write of what is already there would change nothing: answer it
    // under the shared lock.
    base::ReaderLock lock(&shard.Mu);
    auto it = shard.Data.find(k);
    if (it == shard.Data.end() || expired(it->Item->Expiration)) return false;
    if (it->Item->Expiration == second && it->Item->HoldsSameText(value)) return true;
  }
  Entry::Ptr entry = Entry::Make(key, std::move(value), second);
  base::WriterLock lock(&shard.Mu);
  // The key may have gone or expired while no lock was held, so the check is repeated before
  // anything is charged.
  auto it = shard.Data.find(k);
  if (it == shard.Data.end() || expired(it->Item->Expiration)) return false;
  if (!recharge(it->Item.get(), *entry)) return base::Fail(core::adapter::StorageFull());
  it->Item.swap(entry);  // the old entry is freed after unlocking
  return true;
}

void Storage::Sweep() {
  for (size_t i = 0; i < kShards; ++i) {
    base::WriterLock lock(&shards_[i].Mu);
    const int64_t nowS = clock_->NowSeconds();
    size_t freed = 0;
    absl::erase_if(shards_[i].Data, [&](const Slot& s) {
      if (!expiredAt(s.Item->Expiration, nowS)) return false;
      freed += ChargeOf(*s.Item);
      return true;
    });
    refund(freed);
    // An index can outlive pruning with a different charge, so the sums before and after are
    // settled together; one that is erased adds nothing to `after`.
    size_t before = 0, after = 0;
    absl::erase_if(shards_[i].Indexes, [&](const IndexSlot& slot) {
      before += ChargeOf(*slot.Item);
      const bool live = Index::Prune(slot.Item, nowS);
      if (live) after += ChargeOf(*slot.Item);
      return !live;
    });
    settle(before, after);
  }
}

// Includes expired entries not yet swept, and counts a key present in both maps twice.
size_t Storage::HeldCount() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    base::ReaderLock lock(&shards_[i].Mu);
    n += shards_[i].Data.size() + shards_[i].Indexes.size();
  }
  return n;
}

// Holds sweeperMu_ except during the pass, so the destructor can set stopping_ meanwhile; the flag
// is then seen before the next wait. The first pass comes one interval after the start.
void Storage::runSweeper() {
  using SteadyClock = std::chrono::steady_clock;
  base::MutexLock lock(&sweeperMu_);
  auto next = SteadyClock::now() + sweepInterval_;
  for (;;) {
    while (!stopping_ && SteadyClock::now() < next) sweeperCv_.WaitUntil(&sweeperMu_, next);
    if (stopping_) return;
    sweeperMu_.Unlock();
    Sweep();
    sweeperMu_.Lock();
    // Keep to the fixed grid of ticks; a pass that overran skips the ticks
    // it missed instead of running again at once.
    const auto now = SteadyClock::now();
    // With a 10 s interval, a pass due at 20 that ends at 45 moves `next` through 30 and 40 to 50.
    do {
      next += sweepInterval_;
    } while (next <= now);
  }
}

}  // namespace veltra::storage::memory::internal

namespace veltra::storage::memory {

std::shared_ptr<core::adapter::Storage> NewStorage() {
  return NewStorage(platform::env::Env::Default());
}

std::shared_ptr<core::adapter::Storage> NewStorage(const platform::env::Env& env) {
  return std::make_shared<internal::Storage>(env);
}

std::shared_ptr<core::adapter::Storage> NewStorage(const platform::env::Env& env,
                                                   const Options& options) {
  return std::make_shared<internal::Storage>(env, options);
}

// A quarter of the physical memory, or 0, which the store takes as no limit, when the system does
// not tell. Dividing first keeps the product small and rounds down to whole pages: 1003 pages of
// 4096 bytes give 250 * 4096 = 1024000.
size_t DefaultMemoryBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<size_t>(pages) / 4 * static_cast<size_t>(pageSize);
}

}  // namespace veltra::storage::memory
