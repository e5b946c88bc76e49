// Which tokens were renewed (or issued) in the current second.
//
// A renewal sets a token's ActiveTime to the current second and its expiry to
// Timeout from now, which for a whole number of seconds is the current second
// plus Timeout. A login writes exactly that too. A renewal of the same token
// in the same second, with the same Timeout, would write what is already
// stored, so a check that finds its token here starts none: the store stays
// exactly as the renewal would have left it, and the renewal queue stays free
// for tokens that need it.
//
// The memo is a fixed table of two-way buckets, allocated once: recording
// reuses an entry's text buffer and never rehashes, frees or clears, so it is
// cheap enough for the login path. A token pushed out by another one only
// costs a renewal that writes nothing new; an answer is never wrong.
#ifndef VELTRA_CORE_MANAGER_INTERNAL_RENEWAL_MEMO_H_
#define VELTRA_CORE_MANAGER_INTERNAL_RENEWAL_MEMO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "veltra/base/rw_mutex.h"

namespace veltra::core::manager::internal {

class RenewalMemo {
 public:
  RenewalMemo();

  // True when `token` was recorded at `second` with `timeout`.
  bool RenewedAt(std::string_view token, int64_t second, int64_t timeout) const;

  // Records that `token`'s stored record has ActiveTime `second` and an
  // expiry of `timeout` seconds from it. A record older than the one kept for
  // `token` is ignored.
  void Record(std::string_view token, int64_t second, int64_t timeout);

 private:
  struct Entry {
    std::string Token;   // empty: unused
    int64_t Second = 0;  // the second the record was written in
    int64_t Timeout = 0;
  };
  struct Bucket {
    std::array<Entry, 2> Ways;
  };
  struct alignas(64) Stripe {
    mutable base::RwMutex Mu;  // guards the buckets b with b % kStripes == this stripe
  };
  static constexpr size_t kBuckets = 4096;
  static constexpr size_t kStripes = 256;

  static size_t bucketOf(std::string_view token);

  std::unique_ptr<Bucket[]> buckets_;
  std::unique_ptr<Stripe[]> stripes_;
};

}  // namespace veltra::core::manager::internal

#endif  // VELTRA_CORE_MANAGER_INTERNAL_RENEWAL_MEMO_H_
