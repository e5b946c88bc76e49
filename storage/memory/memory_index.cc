// The memory store's atomic take, conditional expiry and indexes.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "veltra/storage/memory/memory.h"

namespace veltra::storage::memory {
namespace {

absl::string_view AbslView(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

bool Storage::Index::Prune(int64_t now_s) {
  absl::erase_if(members, [now_s](const auto& m) { return ExpiredAt(m.second, now_s); });
  return !members.empty();
}

bool Storage::Index::LiveAt(int64_t now_s) const {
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
    std::unique_lock lock(shard.mu);
    auto it = shard.data.find(k);
    if (it == shard.data.end()) return std::nullopt;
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
  std::unique_lock lock(shard.mu);
  auto it = shard.data.find(k);
  if (it == shard.data.end() || Expired(it->entry->expiration)) return false;
  if (!it->entry->HoldsSameText(want)) return false;
  it->entry->expiration = second;
  return true;
}

base::Result<bool> Storage::PutMember(std::string_view key, std::string_view member,
                                      Duration expiration, bool only_if_present) {
  const int64_t second = ExpirationAfter(expiration);
  const HashedKey k(key);
  Shard& shard = ShardOf(k);
  std::unique_lock lock(shard.mu);
  const int64_t now_s = clock_->NowSeconds();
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
    return true;
  }
  if (it == shard.indexes.end()) it = shard.indexes.try_emplace(std::string(key)).first;
  it->second.members.insert_or_assign(std::string(member), second);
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
  std::unique_lock lock(shard.mu);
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
  std::shared_lock lock(shard.mu);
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
