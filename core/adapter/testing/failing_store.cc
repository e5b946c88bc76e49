/*
 * Wraps a store so that chosen operations fail on demand, and counts the calls made. An operation
 * first asks check, which counts the call and searches the rules set by FailOn; a match is
 * returned as the failure without touching the inner store, otherwise the call is forwarded. Apply
 * differs: it replays the batch through this object's own operations, so that the rules reach
 * single writes. Rules and counters share one mutex, which is released before the inner store is
 * called.
 */
#include "veltra/core/adapter/testing/failing_store.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace veltra::core::adapter::testing {

FailingStore::FailingStore(std::shared_ptr<core::adapter::Storage> inner)
    : ForwardingStore(std::move(inner)) {}

void FailingStore::FailOn(Op op, std::string_view keyPrefix, base::Error error) {
  base::MutexLock lock(&mu_);
  rules_.push_back({op, std::string(keyPrefix), std::move(error)});
}

void FailingStore::Heal() {
  base::MutexLock lock(&mu_);
  rules_.clear();
}

void FailingStore::Heal(Op op) {
  base::MutexLock lock(&mu_);
  // Drops the rules of this operation whatever their prefix; the counters stay as they are.
  std::erase_if(rules_, [op](const Rule& r) { return r.Operation == op; });
}

size_t FailingStore::Calls() const {
  base::MutexLock lock(&mu_);
  // Calls made by Apply are included: a batch of three kSet writes adds 4, one for Apply and three
  // for Set.
  return std::accumulate(calls_.begin(), calls_.end(), size_t{0});
}

void FailingStore::ResetCalls() {
  base::MutexLock lock(&mu_);
  calls_.fill(0);
}

size_t FailingStore::Calls(Op op) const {
  base::MutexLock lock(&mu_);
  // The value of the Op is the index, so `calls_` needs a slot for each Op.
  return calls_[static_cast<size_t>(op)];
}

std::optional<base::Error> FailingStore::check(Op op, std::string_view key) {
  base::MutexLock lock(&mu_);
  // Counted before the rules are searched, so calls that are made to fail count too.
  ++calls_[static_cast<size_t>(op)];
  // Clear has no key and Keys passes a pattern, so for these two the prefix of a rule is ignored.
  const bool anyKey = op == Op::kClear || op == Op::kKeys;
  // Searched from the newest rule back, so a later rule overrides an earlier one. After a kGet
  // rule for "a" and then one for "ab", Get of "abc" fails with the second error and Get of "axe"
  // with the first. A rule stays in force until Heal removes it.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->Operation == op && (anyKey || key.starts_with(it->Prefix))) return it->Error;
  }
  return std::nullopt;
}

base::Status FailingStore::Clear() {
  if (auto e = check(Op::kClear, {})) return base::Fail(*e);
  return inner_->Clear();
}

base::Status FailingStore::Delete(std::string_view key) {
  if (auto e = check(Op::kDelete, key)) return base::Fail(*e);
  return inner_->Delete(key);
}

bool FailingStore::Exists(std::string_view key) {
  // The bool result has no room for an error, so a matching rule shows up as false.
  if (check(Op::kExists, key)) return false;
  return inner_->Exists(key);
}

base::Status FailingStore::Expire(std::string_view key, Duration expiration) {
  if (auto e = check(Op::kExpire, key)) return base::Fail(*e);
  return inner_->Expire(key, expiration);
}

base::Result<FailingStore::Value> FailingStore::Get(std::string_view key) {
  if (auto e = check(Op::kGet, key)) return base::Fail(*e);
  return inner_->Get(key);
}

base::Result<std::optional<FailingStore::Value>> FailingStore::Lookup(std::string_view key) {
  // Has an Op of its own: a rule on kGet does not affect Lookup, nor the kGet writes of a batch,
  // which arrive here.
  if (auto e = check(Op::kLookup, key)) return base::Fail(*e);
  return inner_->Lookup(key);
}

std::vector<base::Status> FailingStore::Apply(std::span<Write> writes) {
  {
    // The block ends the lock before the batch runs, because each operation called from there
    // takes `mu_` again in check.
    base::MutexLock lock(&mu_);
    ++calls_[static_cast<size_t>(Op::kApply)];
  }
  // The base version calls back into the overrides of this class; forwarding to the inner store's
  // Apply would bypass the rules. Rules on kApply itself are not consulted.
  return Storage::Apply(writes);
}

base::Result<std::vector<std::string>> FailingStore::Keys(std::string_view pattern) {
  if (auto e = check(Op::kKeys, pattern)) return base::Fail(*e);
  return inner_->Keys(pattern);
}

base::Status FailingStore::Set(std::string_view key, Value value, Duration expiration) {
  if (auto e = check(Op::kSet, key)) return base::Fail(*e);
  return inner_->Set(key, std::move(value), expiration);
}

base::Result<FailingStore::Duration> FailingStore::TTL(std::string_view key) {
  if (auto e = check(Op::kTTL, key)) return base::Fail(*e);
  return inner_->TTL(key);
}

base::Result<bool> FailingStore::SetIfExists(std::string_view key, Value value,
                                             Duration expiration) {
  // Runs before the rules are searched and without `mu_` held, so the hook can itself call this
  // store, for example to delete the key just ahead of the write.
  if (onSetIfExists_) onSetIfExists_();
  if (auto e = check(Op::kSetIfExists, key)) return base::Fail(*e);
  return inner_->SetIfExists(key, std::move(value), expiration);
}

base::Result<std::optional<FailingStore::Value>> FailingStore::GetDelete(std::string_view key) {
  // Shares kDelete with Delete: one rule fails both, and Calls(Op::kDelete) counts both.
  if (auto e = check(Op::kDelete, key)) return base::Fail(*e);
  return inner_->GetDelete(key);
}

base::Result<bool> FailingStore::ExpireIfHolds(std::string_view key, std::string_view expected,
                                               Duration expiration) {
  if (auto e = check(Op::kExpireIfHolds, key)) return base::Fail(*e);
  return inner_->ExpireIfHolds(key, expected, expiration);
}

base::Status FailingStore::IndexAdd(std::string_view key, std::string_view member,
                                    Duration expiration) {
  // For the index operations a rule's prefix is compared with the index key, not with the member.
  if (auto e = check(Op::kIndexAdd, key)) return base::Fail(*e);
  return inner_->IndexAdd(key, member, expiration);
}

base::Result<bool> FailingStore::IndexRenew(std::string_view key, std::string_view member,
                                            Duration expiration) {
  if (auto e = check(Op::kIndexRenew, key)) return base::Fail(*e);
  return inner_->IndexRenew(key, member, expiration);
}

base::Status FailingStore::IndexRemove(std::string_view key, std::string_view member) {
  if (auto e = check(Op::kIndexRemove, key)) return base::Fail(*e);
  return inner_->IndexRemove(key, member);
}

base::Result<std::vector<std::string>> FailingStore::IndexMembers(std::string_view key) {
  if (auto e = check(Op::kIndexMembers, key)) return base::Fail(*e);
  return inner_->IndexMembers(key);
}

base::Result<std::vector<std::string>> FailingStore::IndexTrim(std::string_view key, size_t keep,
                                                               std::string_view spare) {
  if (auto e = check(Op::kIndexTrim, key)) return base::Fail(*e);
  return inner_->IndexTrim(key, keep, spare);
}

base::Result<bool> FailingStore::ExpireIfLater(std::string_view key, Duration expiration) {
  // Forwarded as one operation, so rules on kTTL or kExpire do not affect it, even if the inner
  // store builds it from those two.
  if (auto e = check(Op::kExpireIfLater, key)) return base::Fail(*e);
  return inner_->ExpireIfLater(key, expiration);
}

}  // namespace veltra::core::adapter::testing
