// The account index: an account's tokens listed and ended together, and the
// lifetimes that keep the index, the account mapping and the record in step.
#include <algorithm>
#include <chrono>
#include <utility>

#include "veltra/core/manager/internal/manager_counters.h"
#include "veltra/core/manager/internal/manager_key.h"
#include "veltra/core/manager/manager.h"

namespace veltra::core::manager {
namespace {

adapter::Duration Seconds(int64_t s) { return std::chrono::seconds(s); }

}  // namespace

Manager::Key Manager::getIndexKey(std::string_view loginID) const {
  return Key(kPrefix, "tokens:", loginID);
}

adapter::Duration Manager::loginExpiry() const {
  const config::Config& cfg = *config_;
  if (cfg.MaxLifetime <= 0) return cfg.Timeout > 0 ? Seconds(cfg.Timeout) : adapter::Duration(0);
  return Seconds(cfg.Timeout > 0 ? std::min(cfg.Timeout, cfg.MaxLifetime) : cfg.MaxLifetime);
}

adapter::Duration Manager::renewalExpiry(const TokenInfo& info, int64_t now) const {
  const config::Config& cfg = *config_;
  if (cfg.Timeout <= 0) return adapter::Duration(0);
  if (cfg.MaxLifetime <= 0) return Seconds(cfg.Timeout);
  // The token lives through the second CreateTime + MaxLifetime at most.
  int64_t left;
  if (__builtin_add_overflow(info.CreateTime, cfg.MaxLifetime, &left) ||
      __builtin_sub_overflow(left, now, &left)) {
    return Seconds(cfg.Timeout);
  }
  return left <= 0 ? adapter::Duration(0) : Seconds(std::min(cfg.Timeout, left));
}

void Manager::renewIndexes(std::string_view tokenValue, const TokenInfo& info,
                           adapter::Duration expiry) {
  // Neither brings back what a logout or a newer login changed meanwhile.
  storage_->IndexRenew(getIndexKey(info.LoginID), tokenValue, expiry).IgnoreError();
  storage_->ExpireIfHolds(getAccountKey(info.LoginID, info.Device), tokenValue, expiry)
      .IgnoreError();
}

base::Result<bool> Manager::endToken(std::string_view tokenValue,
                                     std::optional<std::string_view> loginID) {
  const Key tokenKey = getTokenKey(tokenValue);
  base::Result<std::optional<adapter::Value>> taken = storage_->GetDelete(tokenKey);
  if (!taken) return base::Fail(std::move(taken.error()));
  const bool ended = taken->has_value() && (*taken)->HasValue();
  // The ending is reported only once it survives the loss of the server.
  if (ended) {
    if (base::Status st = storage_->Sync(tokenKey); !st) return base::Fail(std::move(st.error()));
  }
  TokenInfo info;
  bool live = ended;
  if (ended) {
    const std::string* text = (*taken)->Text();
    if (text != nullptr && DecodeTokenInfo(*text, info)) {
      loginID = info.LoginID;
      // A token idle for longer than ActiveTimeout was no longer live (IsLogin
      // would have ended it): removing its record ends nothing.
      live = !idle(info);
    }
  }
  // A record that does not decode leaves its index entry to expire with it.
  if (loginID) storage_->IndexRemove(getIndexKey(*loginID), tokenValue).IgnoreError();
  return live;
}

base::Result<std::vector<AccountToken>> Manager::GetTokens(std::string_view loginID) {
  const Key indexKey = getIndexKey(loginID);
  base::Result<std::vector<std::string>> members = storage_->IndexMembers(indexKey);
  if (!members) return base::FailWrap("failed to list tokens", std::move(members.error()));
  std::vector<AccountToken> out;
  out.reserve(members->size());
  for (std::string& token : *members) {
    // Lookup tells a record that is gone from one the store could not read:
    // only the first is dropped from the index; the second fails the
    // listing, since a live token would otherwise go unlisted (and unended
    // by a later LogoutAll).
    base::Result<std::optional<adapter::Value>> stored = storage_->Lookup(getTokenKey(token));
    if (!stored) return base::FailWrap("failed to list tokens", std::move(stored.error()));
    if (!stored->has_value()) {
      // Ended since it was listed.
      storage_->IndexRemove(indexKey, token).IgnoreError();
      continue;
    }
    TokenInfo info;
    // A record that does not decode is not listed; it expires with its entry.
    if (!decodeRecord(**stored, info)) continue;
    if (info.LoginID != loginID) continue;  // not this account's: never listed
    if (idle(info)) {
      endToken(token, loginID).IgnoreError();
      continue;
    }
    out.push_back(AccountToken{std::move(token), std::move(info)});
  }
  return out;
}

base::Result<size_t> Manager::LogoutAll(std::string_view loginID) {
  base::Result<std::vector<std::string>> members = storage_->IndexMembers(getIndexKey(loginID));
  if (!members) return base::FailWrap("failed to list tokens", std::move(members.error()));
  size_t ended = 0;
  std::optional<base::Error> failure;
  for (const std::string& token : *members) {
    base::Result<bool> r = endToken(token, loginID);
    if (!r) {
      if (!failure) failure = std::move(r.error());
      continue;
    }
    if (*r) ++ended;
  }
  if (failure) return base::FailWrap("failed to end token", std::move(*failure));
  if (counters_) counters_->Logouts.Increment();
  return ended;
}

}  // namespace veltra::core::manager
