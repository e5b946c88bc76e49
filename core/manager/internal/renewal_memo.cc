#include "veltra/core/manager/internal/renewal_memo.h"

#include <functional>

namespace veltra::core::manager {

RenewalMemo::RenewalMemo()
    : buckets_(std::make_unique<Bucket[]>(kBuckets)),
      stripes_(std::make_unique<Stripe[]>(kStripes)) {}

size_t RenewalMemo::BucketOf(std::string_view token) {
  return std::hash<std::string_view>{}(token) % kBuckets;
}

bool RenewalMemo::RenewedAt(std::string_view token, int64_t second, int64_t timeout) const {
  const size_t b = BucketOf(token);
  base::ReaderLock lock(&stripes_[b % kStripes].mu);
  for (const Entry& e : buckets_[b].ways) {
    if (e.second == second && e.timeout == timeout && !e.token.empty() && e.token == token) {
      return true;
    }
  }
  return false;
}

void RenewalMemo::Record(std::string_view token, int64_t second, int64_t timeout) {
  if (token.empty()) return;
  const size_t b = BucketOf(token);
  base::WriterLock lock(&stripes_[b % kStripes].mu);
  std::array<Entry, 2>& ways = buckets_[b].ways;
  Entry* slot = nullptr;
  for (Entry& e : ways) {
    if (e.token == token) {
      if (second < e.second) return;  // a late renewal of an earlier second
      slot = &e;
      break;
    }
  }
  if (!slot) {
    // An unused entry, or else the older of the two, gives way.
    slot = ways[0].token.empty()              ? &ways[0]
           : ways[1].token.empty()            ? &ways[1]
           : ways[0].second <= ways[1].second ? &ways[0]
                                              : &ways[1];
    slot->token.assign(token);
  }
  slot->second = second;
  slot->timeout = timeout;
}

}  // namespace veltra::core::manager
