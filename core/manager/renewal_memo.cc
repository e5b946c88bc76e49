/*
 * Remembers, per shard and under that shard's lock, which tokens were renewed in the latest second
 * recorded there; lookups share the lock, while records take it alone.
 */
#include "core/manager/renewal_memo.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <mutex>
#include <shared_mutex>

namespace veltra::core::manager {

size_t RenewalMemo::Hash::operator()(std::string_view s) const {
  return absl::Hash<absl::string_view>{}(absl::string_view(s.data(), s.size()));
}

bool RenewalMemo::RenewedAt(std::string_view token, int64_t second, int64_t timeout) const {
  const Shard& shard = ShardOf(token);
  std::shared_lock lock(shard.mu);
  if (shard.second != second) return false;
  auto it = shard.tokens.find(token);
  return it != shard.tokens.end() && it->second == timeout;
}

void RenewalMemo::Record(std::string_view token, int64_t second, int64_t timeout) {
  Shard& shard = ShardOf(token);
  std::unique_lock lock(shard.mu);
  if (second < shard.second) return;  // a late renewal of an earlier second
  if (second > shard.second) {
    // Old entries must go before the second moves on, or a renewal at second 100 would answer for
    // 101.
    shard.tokens.clear();
    shard.second = second;
  }
  // A renewal with another timeout in the same second replaces the earlier one.
  shard.tokens.insert_or_assign(std::string(token), timeout);
}

}  // namespace veltra::core::manager
