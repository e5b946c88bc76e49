/*
 * Remembers the latest recorded second and timeout of a token in a fixed hash table with two
 * entries per bucket. Record and RenewedAt derive the bucket and its lock in the same way, so a
 * reader cannot see a half-written entry.
 */
#include "veltra/core/manager/internal/renewal_memo.h"

#include <functional>

namespace veltra::core::manager::internal {

RenewalMemo::RenewalMemo()
    : buckets_(std::make_unique<Bucket[]>(kBuckets)),
      stripes_(std::make_unique<Stripe[]>(kStripes)) {}

size_t RenewalMemo::bucketOf(std::string_view token) {
  return std::hash<std::string_view>{}(token) % kBuckets;
}

bool RenewalMemo::RenewedAt(std::string_view token, int64_t second, int64_t timeout) const {
  const size_t b = bucketOf(token);
  // Sixteen buckets share a stripe: bucket 300 takes stripe 300 % 256 = 44, as bucket 44 does.
  base::ReaderLock lock(&stripes_[b % kStripes].Mu);
  for (const Entry& e : buckets_[b].Ways) {
    if (e.Second == second && e.Timeout == timeout && !e.Token.empty() && e.Token == token) {
      return true;
    }
  }
  return false;
}

void RenewalMemo::Record(std::string_view token, int64_t second, int64_t timeout) {
  if (token.empty()) return;
  const size_t b = bucketOf(token);
  base::WriterLock lock(&stripes_[b % kStripes].Mu);
  std::array<Entry, 2>& ways = buckets_[b].Ways;
  Entry* slot = nullptr;
  for (Entry& e : ways) {
    if (e.Token == token) {
      if (second < e.Second) return;  // a late renewal of an earlier second
      slot = &e;
      break;
    }
  }
  if (!slot) {
    // An unused entry, or else the older of the two, gives way.
    slot = ways[0].Token.empty()              ? &ways[0]
           : ways[1].Token.empty()            ? &ways[1]
           : ways[0].Second <= ways[1].Second ? &ways[0]
                                              : &ways[1];
    slot->Token.assign(token);
  }
  // An equal second also gets here, so a timeout changed within the same second replaces the
  // earlier one.
  slot->Second = second;
  slot->Timeout = timeout;
}

}  // namespace veltra::core::manager::internal
