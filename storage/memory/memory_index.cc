// The memory store's atomic take, conditional expiry and indexes.
#include <utility>

#include "veltra/storage/memory/internal/memory.h"

namespace veltra::storage::memory {
// Lookup and removal share one exclusive hold, so of several callers taking the same key at once,
// one at most gets the value.
base::Result<std::optional<Storage::Value>> Storage::GetDelete(std::string_view key) {
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  Map::node_type removed;  // freed after unlocking
  {
    base::WriterLock lock(&shard.Mu);
    auto it = shard.Data.find(k);
    if (it == shard.Data.end()) return std::nullopt;
    refund(ChargeOf(*it->Item));
    removed = shard.Data.extract(it);
  }
  // The extracted node belongs to this call alone, so it can be read without the lock. An expired
  // entry is removed all the same but answered as absent.
  if (expired(removed.value().Item->Expiration)) return std::nullopt;
  return removed.value().Item->Value();
}

base::Result<bool> Storage::ExpireIfHolds(std::string_view key, std::string_view expected,
                                          Duration expiration) {
  const int64_t second = expirationAfter(expiration);
  // Built before locking, so the copy of the text does not lengthen the exclusive hold.
  const Value want{std::string(expected)};
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Data.find(k);
  if (it == shard.Data.end() || expired(it->Item->Expiration)) return false;
  // Compared under the same hold that changes the expiration, so no other write can replace the
  // value in between.
  if (!it->Item->HoldsSameText(want)) return false;
  it->Item->Expiration = second;
  return true;
}

// Serves IndexAdd and IndexRenew. With `onlyIfPresent` it never creates an index and answers what
// Renew says; otherwise it makes the index when there is none and answers true.
base::Result<bool> Storage::putMember(std::string_view key, std::string_view member,
                                      Duration expiration, bool onlyIfPresent) {
  // One clock reading gives both the new expiration and the second used for pruning, so the two
  // cannot disagree.
  const int64_t now = clock_->NowNanos();
  const int64_t second =
      expiration.count() <= 0 ? 0 : core::adapter::LastLiveSecond(now, expiration);
  const int64_t nowS = platform::clock::Clock::FloorDiv(now, 1'000'000'000);
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Indexes.find(k);
  // Pruning comes before the member is looked at. When Prune answers false the index is erased, so
  // a renewal finds nothing and an add starts a new one.
  if (it != shard.Indexes.end() && !Index::Prune(it->Item, nowS)) {
    shard.Indexes.erase(it);
    it = shard.Indexes.end();
  }
  if (onlyIfPresent) return it != shard.Indexes.end() && it->Item->Renew(member, second);
  if (it == shard.Indexes.end())
    it = shard.Indexes.emplace(IndexSlot{Index::Make(key), k.Hash}).first;
  Index::Put(it->Item, member, second);
  return true;
}

base::Status Storage::IndexAdd(std::string_view key, std::string_view member, Duration expiration) {
  if (auto r = putMember(key, member, expiration, false); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<bool> Storage::IndexRenew(std::string_view key, std::string_view member,
                                       Duration expiration) {
  return putMember(key, member, expiration, true);
}

base::Status Storage::IndexRemove(std::string_view key, std::string_view member) {
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Indexes.find(k);
  if (it == shard.Indexes.end()) return base::Ok();
  Index::Remove(it->Item, member);
  // Runs after the removal, so an index left with nothing to keep leaves the shard at once instead
  // of waiting for a sweep.
  if (!Index::Prune(it->Item, clock_->NowSeconds())) shard.Indexes.erase(it);
  return base::Ok();
}

base::Result<std::vector<std::string>> Storage::IndexMembers(std::string_view key) {
  const HashedKey k(key);
  const Shard& shard = shardOf(k);
  std::vector<std::string> out;
  base::ReaderLock lock(&shard.Mu);
  auto it = shard.Indexes.find(k);
  if (it == shard.Indexes.end()) return out;
  const int64_t nowS = clock_->NowSeconds();
  out.reserve(it->Item->Size());
  it->Item->ForEach([&](std::string_view member, int64_t expiration) {
    // The shared lock does not allow pruning, so expired members are skipped here and Size() is
    // just an upper bound for the reserve.
    if (!expiredAt(expiration, nowS)) out.emplace_back(member);
  });
  return out;
}

}  // namespace veltra::storage::memory
