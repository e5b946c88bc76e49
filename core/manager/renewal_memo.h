// Which tokens were renewed in the current second.
//
// A renewal sets a token's ActiveTime to the current second and its expiry to
// Timeout from now, which for a whole number of seconds is the current second
// plus Timeout. A second renewal of the same token in the same second, with
// the same Timeout, would write exactly what the first one wrote, so a check
// that finds its token here starts none: the store stays exactly as the
// renewal would have left it, and the renewal queue stays free for tokens
// that need it. Only the current second's tokens are kept; a shard forgets
// the earlier seconds' on its first record in a new second.
#ifndef VELTRA_CORE_MANAGER_RENEWAL_MEMO_H_
#define VELTRA_CORE_MANAGER_RENEWAL_MEMO_H_

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/rw_mutex.h"

namespace veltra::core::manager {

class RenewalMemo {
 public:
  // True when `token` was recorded as renewed at `second` with `timeout`.
  bool RenewedAt(std::string_view token, int64_t second, int64_t timeout) const;

  // Records that a renewal of `token` wrote ActiveTime `second` with
  // `timeout`.
  void Record(std::string_view token, int64_t second, int64_t timeout);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  struct alignas(64) Shard {
    mutable base::RwMutex mu;
    int64_t second = 0;                                          // guarded by mu
    absl::flat_hash_map<std::string, int64_t, Hash, Eq> tokens;  // token -> timeout; guarded by mu
  };
  static constexpr size_t kShards = 16;

  const Shard& ShardOf(std::string_view token) const { return shards_[Hash{}(token) % kShards]; }
  Shard& ShardOf(std::string_view token) { return shards_[Hash{}(token) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace veltra::core::manager

#endif  // VELTRA_CORE_MANAGER_RENEWAL_MEMO_H_
