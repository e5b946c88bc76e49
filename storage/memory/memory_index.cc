// The memory store's atomic take, conditional expiry and indexes.
#include <utility>

#include "veltra/storage/memory/internal/memory.h"

namespace veltra::storage::memory {
namespace {

absl::string_view AbslView(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

bool Storage::Index::Prune(int64_t nowS) {
  if (!expiredAt(Earliest, nowS)) return !Members.empty();
  absl::erase_if(Members, [nowS](const auto& m) { return expiredAt(m.second, nowS); });
  Earliest = 0;
  for (const auto& [member, expiration] : Members) {
    if (expiration != 0 && (Earliest == 0 || expiration < Earliest)) Earliest = expiration;
  }
  return !Members.empty();
}

void Storage::Index::Put(std::string_view member, int64_t expiration) {
  Members.insert_or_assign(std::string(member), expiration);
  if (expiration != 0 && (Earliest == 0 || expiration < Earliest)) Earliest = expiration;
}

bool Storage::Index::LiveAt(int64_t nowS) const {
  if (!expiredAt(Earliest, nowS)) return !Members.empty();
  for (const auto& [member, expiration] : Members) {
    if (!expiredAt(expiration, nowS)) return true;
  }
  return false;
}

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
  if (expired(removed.value().Item->Expiration)) return std::nullopt;
  return removed.value().Item->Value();
}

base::Result<bool> Storage::ExpireIfHolds(std::string_view key, std::string_view expected,
                                          Duration expiration) {
  const int64_t second = expirationAfter(expiration);
  const Value want{std::string(expected)};
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Data.find(k);
  if (it == shard.Data.end() || expired(it->Item->Expiration)) return false;
  if (!it->Item->HoldsSameText(want)) return false;
  it->Item->Expiration = second;
  return true;
}

base::Result<bool> Storage::putMember(std::string_view key, std::string_view member,
                                      Duration expiration, bool onlyIfPresent) {
  const int64_t now = clock_->NowNanos();
  const int64_t second =
      expiration.count() <= 0 ? 0 : core::adapter::LastLiveSecond(now, expiration);
  const int64_t nowS = platform::clock::Clock::FloorDiv(now, 1'000'000'000);
  const HashedKey k(key);
  Shard& shard = shardOf(k);
  base::WriterLock lock(&shard.Mu);
  auto it = shard.Indexes.find(AbslView(key));
  if (it != shard.Indexes.end() && !it->second.Prune(nowS)) {
    shard.Indexes.erase(it);
    it = shard.Indexes.end();
  }
  if (onlyIfPresent) {
    if (it == shard.Indexes.end()) return false;
    auto m = it->second.Members.find(AbslView(member));
    if (m == it->second.Members.end()) return false;
    m->second = second;
    if (second != 0 && (it->second.Earliest == 0 || second < it->second.Earliest)) {
      it->second.Earliest = second;
    }
    return true;
  }
  if (it == shard.Indexes.end()) it = shard.Indexes.try_emplace(std::string(key)).first;
  it->second.Put(member, second);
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
  auto it = shard.Indexes.find(AbslView(key));
  if (it == shard.Indexes.end()) return base::Ok();
  it->second.Members.erase(AbslView(member));
  if (!it->second.Prune(clock_->NowSeconds())) shard.Indexes.erase(it);
  return base::Ok();
}

base::Result<std::vector<std::string>> Storage::IndexMembers(std::string_view key) {
  const HashedKey k(key);
  const Shard& shard = shardOf(k);
  std::vector<std::string> out;
  base::ReaderLock lock(&shard.Mu);
  auto it = shard.Indexes.find(AbslView(key));
  if (it == shard.Indexes.end()) return out;
  const int64_t nowS = clock_->NowSeconds();
  out.reserve(it->second.Members.size());
  for (const auto& [member, expiration] : it->second.Members) {
    if (!expiredAt(expiration, nowS)) out.push_back(member);
  }
  return out;
}

}  // namespace veltra::storage::memory
