// The memory store's atomic take, conditional expiry and indexes.
#include <utility>

#include "veltra/storage/memory/internal/memory.h"

namespace veltra::storage::memory {
namespace {

absl::string_view AbslView(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

bool Storage::Index::Prune(int64_t now_s) {
  if (!ExpiredAt(earliest, now_s)) return !members.empty();
  absl::erase_if(members, [now_s](const auto& m) { return ExpiredAt(m.second, now_s); });
  earliest = 0;
  for (const auto& [member, expiration] : members) {
    if (expiration != 0 && (earliest == 0 || expiration < earliest)) earliest = expiration;
  }
  return !members.empty();
}

void Storage::Index::Put(std::string_view member, int64_t expiration) {
  members.insert_or_assign(std::string(member), expiration);
  if (expiration != 0 && (earliest == 0 || expiration < earliest)) earliest = expiration;
}

bool Storage::Index::LiveAt(int64_t now_s) const {
  if (!ExpiredAt(earliest, now_s)) return !members.empty();
  for (const auto& [member, expiration] : members) {
    if (!ExpiredAt(expiration, now_s)) return true;
  }
  return false;
}

base::Result<std::optional<Storage::Value>> Storage::GetDelete(std::string_view key) {
  const HashedKey k(key);
  Shard& shard = ShardOf(k);
  Map::node_type removed;  // freed after unlocking
  {
    base::WriterLock lock(&shard.mu);
    auto it = shard.data.find(k);
    if (it == shard.data.end()) return std::nullopt;
    refund(ChargeOf(*it->entry));
    removed = shard.data.extract(it);
  }
  if (Expired(removed.value().entry->expiration)) return std::nullopt;
  return removed.value().entry->value();
}

base::Result<bool> Storage::ExpireIfHolds(std::string_view key, std::string_view expected,
                                          Duration expiration) {
  const int64_t second = ExpirationAfter(expiration);
  const Value want{std::string(expected)};
  const HashedKey k(key);
  Shard& shard = ShardOf(k);
  base::WriterLock lock(&shard.mu);
  auto it = shard.data.find(k);
  if (it == shard.data.end() || Expired(it->entry->expiration)) return false;
  if (!it->entry->HoldsSameText(want)) return false;
  it->entry->expiration = second;
  return true;
}

base::Result<bool> Storage::PutMember(std::string_view key, std::string_view member,
                                      Duration expiration, bool only_if_present) {
  const int64_t now = clock_->NowNanos();
  const int64_t second =
      expiration.count() <= 0 ? 0 : core::adapter::LastLiveSecond(now, expiration);
  const int64_t now_s = platform::clock::Clock::FloorDiv(now, 1'000'000'000);
  const HashedKey k(key);
  Shard& shard = ShardOf(k);
  base::WriterLock lock(&shard.mu);
  auto it = shard.indexes.find(AbslView(key));
  if (it != shard.indexes.end() && !it->second.Prune(now_s)) {
    shard.indexes.erase(it);
    it = shard.indexes.end();
  }
  if (only_if_present) {
    if (it == shard.indexes.end()) return false;
    auto m = it->second.members.find(AbslView(member));
    if (m == it->second.members.end()) return false;
    m->second = second;
    if (second != 0 && (it->second.earliest == 0 || second < it->second.earliest)) {
      it->second.earliest = second;
    }
    return true;
  }
  if (it == shard.indexes.end()) it = shard.indexes.try_emplace(std::string(key)).first;
  it->second.Put(member, second);
  return true;
}

base::Status Storage::IndexAdd(std::string_view key, std::string_view member, Duration expiration) {
  if (auto r = PutMember(key, member, expiration, false); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<bool> Storage::IndexRenew(std::string_view key, std::string_view member,
                                       Duration expiration) {
  return PutMember(key, member, expiration, true);
}

base::Status Storage::IndexRemove(std::string_view key, std::string_view member) {
  const HashedKey k(key);
  Shard& shard = ShardOf(k);
  base::WriterLock lock(&shard.mu);
  auto it = shard.indexes.find(AbslView(key));
  if (it == shard.indexes.end()) return base::Ok();
  it->second.members.erase(AbslView(member));
  if (!it->second.Prune(clock_->NowSeconds())) shard.indexes.erase(it);
  return base::Ok();
}

base::Result<std::vector<std::string>> Storage::IndexMembers(std::string_view key) {
  const HashedKey k(key);
  const Shard& shard = ShardOf(k);
  std::vector<std::string> out;
  base::ReaderLock lock(&shard.mu);
  auto it = shard.indexes.find(AbslView(key));
  if (it == shard.indexes.end()) return out;
  const int64_t now_s = clock_->NowSeconds();
  out.reserve(it->second.members.size());
  for (const auto& [member, expiration] : it->second.members) {
    if (!ExpiredAt(expiration, now_s)) out.push_back(member);
  }
  return out;
}

}  // namespace veltra::storage::memory
