#include "veltra/storage/memory/internal/memory.h"

#include <unistd.h>

#include <limits>
#include <utility>

#include "veltra/core/adapter/glob.h"

namespace veltra::storage::memory {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

std::unexpected<base::Error> NotFound(std::string_view key) {
  return base::Fail(core::adapter::KeyNotFound(key));
}

std::unexpected<base::Error> KeyExpired(std::string_view key) {
  std::string text = "key expired: ";
  text.append(key);
  return base::Fail(std::move(text));
}

}  // namespace

Storage::Storage(const platform::env::Env& env, std::chrono::nanoseconds sweep_interval)
    : Storage(env, Options{.SweepInterval = sweep_interval}) {}

Storage::Storage(const platform::env::Env& env, const Options& options)
    : clock_(env.clock),
      sweep_interval_(options.SweepInterval),
      budget_(options.MemoryBudget),
      shards_(new Shard[kShards]) {
  if (clock_ == nullptr) throw base::Fault("memory store: no clock");
  if (sweep_interval_.count() <= 0)
    throw base::Fault("memory store: sweep interval must be positive");
  sweeper_ = std::thread([this] { RunSweeper(); });
}

Storage::~Storage() {
  {
    base::MutexLock lock(&sweeper_mu_);
    stopping_ = true;
  }
  sweeper_cv_.Signal();
  sweeper_.join();
}

int64_t Storage::ExpirationAfter(Duration d) const {
  return d.count() <= 0 ? 0 : core::adapter::LastLiveSecond(clock_->NowNanos(), d);
}

bool Storage::charge(size_t grown) {
  size_t now = charged_.load(std::memory_order_relaxed);
  do {
    if (budget_ != 0 && (grown > budget_ || now > budget_ - grown)) return false;
  } while (!charged_.compare_exchange_weak(now, now + grown, std::memory_order_relaxed));
  return true;
}

bool Storage::recharge(const Entry* old, const Entry& replacement) {
  const size_t before = old != nullptr ? ChargeOf(*old) : 0;
  const size_t after = ChargeOf(replacement);
  if (after <= before) {
    refund(before - after);
    return true;
  }
  return charge(after - before);
}

void Storage::refundAll(const Map& map) {
  size_t total = 0;
  for (const Slot& s : map) total += ChargeOf(*s.entry);
  refund(total);
}

base::Status Storage::Clear() {
  for (size_t i = 0; i < kShards; ++i) {
    Map removed;  // freed after unlocking
    Map removedIndexes;
    base::WriterLock lock(&shards_[i].mu);
    removed.swap(shards_[i].data);
    removedIndexes.swap(shards_[i].indexes);
    refundAll(removed);
  }
  return base::Ok();
}

base::Status Storage::Delete(std::string_view key) {
  const HashedKey k(key);
  Shard& shard = ShardOf(k);
  Map::node_type removed;  // freed after unlocking
  base::WriterLock lock(&shard.mu);
  if (auto it = shard.data.find(k); it != shard.data.end()) {
    refund(ChargeOf(*it->entry));
    removed = shard.data.extract(it);
  }
  Map::node_type removedIndex;
  if (auto it = shard.indexes.find(k); it != shard.indexes.end()) {
    removedIndex = shard.indexes.extract(it);
  }
  return base::Ok();
}

bool Storage::Exists(std::string_view key) {
  const HashedKey k(key);
  const Shard& shard = ShardOf(k);
  base::ReaderLock lock(&shard.mu);
  auto it = shard.data.find(k);
  if (it != shard.data.end()) return !Expired(it->entry->expiration);
  if (shard.indexes.empty()) return false;
  auto index = shard.indexes.find(k);
  return index != shard.indexes.end() && indexLiveAt(*index->entry, clock_->NowSeconds());
}

base::Status Storage::Expire(std::string_view key, Duration expiration) {
  const int64_t second = ExpirationAfter(expiration);
  const HashedKey k(key);
  Shard& shard = ShardOf(k);
  {
    base::ReaderLock lock(&shard.mu);
    auto it = shard.data.find(k);
    if (it == shard.data.end()) return NotFound(key);
    if (it->entry->expiration == second) return base::Ok();  // nothing to change
  }
  base::WriterLock lock(&shard.mu);
  auto it = shard.data.find(k);
  if (it == shard.data.end()) return NotFound(key);
  it->entry->expiration = second;
  return base::Ok();
}

base::Result<Storage::Value> Storage::Get(std::string_view key) {
  const HashedKey k(key);
  const Shard& shard = ShardOf(k);
  base::ReaderLock lock(&shard.mu);
  auto it = shard.data.find(k);
  if (it == shard.data.end()) return NotFound(key);
  if (Expired(it->entry->expiration)) return KeyExpired(key);
  return it->entry->value();
}

base::Result<std::vector<std::string>> Storage::Keys(std::string_view pattern) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < kShards; ++i) {
    base::ReaderLock lock(&shards_[i].mu);
    const int64_t now_s = clock_->NowSeconds();
    for (const Slot& slot : shards_[i].data) {
      if (ExpiredAt(slot.entry->expiration, now_s)) continue;
      slot.entry->WithKey([&](std::string_view k) {
        if (core::adapter::GlobMatch(pattern, k)) keys.emplace_back(k);
      });
    }
    for (const Slot& slot : shards_[i].indexes) {
      if (!indexLiveAt(*slot.entry, now_s)) continue;
      slot.entry->WithKey([&](std::string_view k) {
        if (core::adapter::GlobMatch(pattern, k)) keys.emplace_back(k);
      });
    }
  }
  return keys;
}

base::Status Storage::Set(std::string_view key, Value value, Duration expiration) {
  // Built before locking; the replaced entry is swapped into `entry` and
  // freed after the lock is released (`entry` outlives `lock`).
  Entry::Ptr entry = Entry::Make(key, std::move(value), ExpirationAfter(expiration));
  const HashedKey k(key);
  Shard& shard = ShardOf(k);
  base::WriterLock lock(&shard.mu);
  auto it = shard.data.find(k);
  if (!recharge(it != shard.data.end() ? it->entry.get() : nullptr, *entry)) {
    return base::Fail(core::adapter::StorageFull());
  }
  if (it != shard.data.end()) {
    it->entry.swap(entry);  // the key was there: replace its entry
  } else {
    shard.data.emplace(Slot{std::move(entry), k.hash});
  }
  return base::Ok();
}

base::Result<Storage::Duration> Storage::TTL(std::string_view key) {
  const HashedKey k(key);
  const Shard& shard = ShardOf(k);
  base::ReaderLock lock(&shard.mu);
  auto it = shard.data.find(k);
  if (it == shard.data.end()) return NotFound(key);
  const int64_t expiration = it->entry->expiration;
  if (expiration == 0) return kNoExpiry;
  const int64_t now = clock_->NowNanos();
  const int64_t now_s = platform::clock::Clock::FloorDiv(now, kNanosPerSecond);
  if (expiration < now_s) return NotFound(key);
  // The entry disappears at the start of second expiration + 1.
  const int64_t left_s = expiration - now_s + 1;  // >= 1, no overflow
  if (left_s > std::numeric_limits<int64_t>::max() / kNanosPerSecond) return Duration::max();
  return Duration(left_s * kNanosPerSecond - (now - now_s * kNanosPerSecond));
}

base::Result<bool> Storage::SetIfExists(std::string_view key, Value value, Duration expiration) {
  const int64_t second = ExpirationAfter(expiration);
  const HashedKey k(key);
  Shard& shard = ShardOf(k);
  {
    // A write of what is already there would change nothing: answer it
    // under the shared lock.
    base::ReaderLock lock(&shard.mu);
    auto it = shard.data.find(k);
    if (it == shard.data.end() || Expired(it->entry->expiration)) return false;
    if (it->entry->expiration == second && it->entry->HoldsSameText(value)) return true;
  }
  Entry::Ptr entry = Entry::Make(key, std::move(value), second);
  base::WriterLock lock(&shard.mu);
  auto it = shard.data.find(k);
  if (it == shard.data.end() || Expired(it->entry->expiration)) return false;
  if (!recharge(it->entry.get(), *entry)) return base::Fail(core::adapter::StorageFull());
  it->entry.swap(entry);  // the old entry is freed after unlocking
  return true;
}

void Storage::Sweep() {
  for (size_t i = 0; i < kShards; ++i) {
    base::WriterLock lock(&shards_[i].mu);
    const int64_t now_s = clock_->NowSeconds();
    size_t freed = 0;
    absl::erase_if(shards_[i].data, [&](const Slot& s) {
      if (!ExpiredAt(s.entry->expiration, now_s)) return false;
      freed += ChargeOf(*s.entry);
      return true;
    });
    refund(freed);
    absl::erase_if(shards_[i].indexes,
                   [now_s](const Slot& slot) { return !pruneIndex(slot, now_s); });
  }
}

size_t Storage::HeldCount() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    base::ReaderLock lock(&shards_[i].mu);
    n += shards_[i].data.size() + shards_[i].indexes.size();
  }
  return n;
}

void Storage::RunSweeper() {
  using SteadyClock = std::chrono::steady_clock;
  base::MutexLock lock(&sweeper_mu_);
  auto next = SteadyClock::now() + sweep_interval_;
  for (;;) {
    while (!stopping_ && SteadyClock::now() < next) sweeper_cv_.WaitUntil(&sweeper_mu_, next);
    if (stopping_) return;
    sweeper_mu_.Unlock();
    Sweep();
    sweeper_mu_.Lock();
    // Keep to the fixed grid of ticks; a pass that overran skips the ticks
    // it missed instead of running again at once.
    const auto now = SteadyClock::now();
    do {
      next += sweep_interval_;
    } while (next <= now);
  }
}

std::shared_ptr<core::adapter::Storage> NewStorage() {
  return NewStorage(platform::env::Env::Default());
}

std::shared_ptr<core::adapter::Storage> NewStorage(const platform::env::Env& env) {
  return std::make_shared<Storage>(env);
}

std::shared_ptr<core::adapter::Storage> NewStorage(const platform::env::Env& env,
                                                   const Options& options) {
  return std::make_shared<Storage>(env, options);
}

size_t DefaultMemoryBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<size_t>(pages) / 4 * static_cast<size_t>(pageSize);
}

}  // namespace veltra::storage::memory
