// Checks and renewal: whether a token is live (IsLogin, CheckToken and its
// asynchronous form, the inactivity rule), the record behind it, and the
// background renewal a live check queues, which moves the record's, the
// account index's, the account mapping's and the session's expiries in step.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "veltra/core/manager/internal/manager_key.h"
#include "veltra/core/manager/internal/record_text.h"
#include "veltra/core/manager/internal/renewals.h"
#include "veltra/core/manager/manager.h"

namespace veltra::core::manager {

using internal::Elapsed;
using internal::TextUnder;

namespace {

adapter::Duration Seconds(int64_t s) { return std::chrono::seconds(s); }

// The store expiry for a lifetime of `seconds`: none when it is 0 or less.
adapter::Duration LoginExpiry(int64_t seconds) {
  return seconds > 0 ? adapter::Duration(std::chrono::seconds(seconds)) : adapter::Duration(0);
}

}  // namespace

bool Manager::IsLogin(std::string_view tokenValue) {
  if (tokenValue.empty()) return false;
  const Key key = getTokenKey(tokenValue);
  if (!storage_->Exists(key)) return false;

  const config::Config& cfg = *config_;
  if (cfg.ActiveTimeout > 0) {
    // A record that cannot be read skips the inactivity check.
    if (base::Result<TokenInfo> info = getTokenInfoByKey(key); info) {
      if (Elapsed(env_.Clock->NowSeconds(), info->ActiveTime) > cfg.ActiveTimeout) {
        storage_->Delete(key).IgnoreError();
        storage_->IndexRemove(getIndexKey(info->LoginID), tokenValue).IgnoreError();
        return false;
      }
    }
  }
  renewLater(tokenValue);
  return true;
}

TokenCheck Manager::CheckToken(std::string_view tokenValue) {
  if (tokenValue.empty()) return {};
  const Key key = getTokenKey(tokenValue);
  base::Result<std::optional<adapter::Value>> stored = storage_->Lookup(key);
  if (!stored) return {TokenCheck::Outcome::kStoreError, {}, std::move(stored.error())};
  bool idle = false;
  TokenCheck check = judgeRecord(*stored, idle);
  if (idle) {
    // As IsLogin: the results are not looked at.
    storage_->Delete(key).IgnoreError();
    storage_->IndexRemove(getIndexKey(check.LoginID), tokenValue).IgnoreError();
    return {};
  }
  if (check.Live()) renewLater(tokenValue);
  return check;
}

bool Manager::idle(const TokenInfo& info) const {
  const int64_t activeTimeout = config_->ActiveTimeout;
  return activeTimeout > 0 && Elapsed(env_.Clock->NowSeconds(), info.ActiveTime) > activeTimeout;
}

TokenCheck Manager::judgeRecord(const std::optional<adapter::Value>& stored, bool& idle) const {
  idle = false;
  if (!stored) return {};
  TokenCheck check;
  check.State = TokenCheck::Outcome::kLive;
  // An empty value or a record that does not decode leaves the login id
  // empty and skips the inactivity check, as IsLogin and GetLoginID do.
  TokenInfo info;
  if (!stored->HasValue() || !DecodeTokenInfo(*TextUnder(*stored, "token"), info)) return check;
  const int64_t activeTimeout = config_->ActiveTimeout;
  check.LoginID = std::move(info.LoginID);
  check.Device = std::move(info.Device);
  if (activeTimeout > 0 && Elapsed(env_.Clock->NowSeconds(), info.ActiveTime) > activeTimeout) {
    idle = true;
    check.State = TokenCheck::Outcome::kNotLogin;
  }
  return check;
}

void Manager::CheckTokenAsync(std::string_view tokenValue,
                              std::move_only_function<void(TokenCheck)> done) {
  if (async_ == nullptr || tokenValue.empty()) {
    done(CheckToken(tokenValue));
    return;
  }
  beginAsync();
  async_->LookupAsync(getTokenKey(tokenValue),
                      [this, token = std::string(tokenValue), done = std::move(done)](
                          base::Result<std::optional<adapter::Value>> stored) mutable {
                        finishCheck(std::move(token), std::move(stored), std::move(done));
                      });
}

void Manager::finishCheck(std::string tokenValue,
                          base::Result<std::optional<adapter::Value>> stored,
                          std::move_only_function<void(TokenCheck)> done) {
  if (!stored) {
    done({TokenCheck::Outcome::kStoreError, {}, std::move(stored.error())});
    return endAsync();
  }
  bool idle = false;
  TokenCheck check = judgeRecord(*stored, idle);
  if (idle) {
    // Answered once the deletion is done, as CheckToken is; its result is
    // not looked at. The account index keeps the token's entry until it
    // expires: listing the account drops entries whose token has ended.
    async_->DeleteAsync(getTokenKey(tokenValue),
                        [this, done = std::move(done)](base::Status) mutable {
                          done(TokenCheck{});
                          endAsync();
                        });
    return;
  }
  if (check.Live()) renewLater(tokenValue);
  done(std::move(check));
  endAsync();
}

void Manager::renewLater(std::string_view tokenValue) {
  const config::Config& cfg = *config_;
  if (cfg.AutoRenew && cfg.Timeout > 0 &&
      !renewals_->Memo.RenewedAt(tokenValue, env_.Clock->NowSeconds(), cfg.Timeout)) {
    // Queued, coalesced with a renewal already waiting for this token, or
    // dropped when the queue is full; never waited for. A token renewed in
    // this very second needs none: it would write the same record and expiry.
    (void)renewals_->Executor.Submit(tokenValue, [this](std::string_view t) { renew(t); });
  }
}

void Manager::renew(std::string_view tokenValue) {
  const int64_t timeout = config_->Timeout;
  adapter::Duration expiry = LoginExpiry(timeout);
  const Key key = getTokenKey(tokenValue);
  base::Result<TokenInfo> info = getTokenInfoByKey(key);
  // Without a record there is no login time to hold an absolute lifetime to.
  if (!info && config_->MaxLifetime > 0) return;
  if (!info) {
    // Move the expiry of a record that does not decode; fails harmlessly when
    // the token was deleted meanwhile.
    if (!storage_->Expire(key, expiry)) return;
    info = getTokenInfoByKey(key);
    if (!info) return;
  }
  const int64_t now = env_.Clock->NowSeconds();
  expiry = renewalExpiry(*info, now);
  if (expiry <= adapter::Duration::zero()) return;  // at the end of its lifetime
  info->ActiveTime = now;
  // Sets the expiry along with the record, and lands only while the token
  // still exists: a logout, kick-out or inactivity deletion after the read
  // above stays done.
  base::Result<bool> set =
      storage_->SetIfExists(key, adapter::Value(EncodeTokenInfo(*info)), expiry);
  if (!set || !*set) return;
  renewals_->Memo.Record(tokenValue, now, timeout);
  renewIndexes(tokenValue, *info, expiry);
}

base::Status Manager::CheckLogin(std::string_view tokenValue) {
  if (!IsLogin(tokenValue)) return base::Fail(base::ErrorCode::kUnauthenticated, "not login");
  return base::Ok();
}

base::Result<std::string> Manager::GetLoginID(std::string_view tokenValue) {
  if (!IsLogin(tokenValue)) return base::Fail(base::ErrorCode::kUnauthenticated, "not login");
  base::Result<TokenInfo> info = getTokenInfo(tokenValue);
  if (!info) return base::Fail(std::move(info.error()));
  return std::move(info->LoginID);
}

base::Result<TokenInfo> Manager::getTokenInfo(std::string_view tokenValue) {
  return getTokenInfoByKey(getTokenKey(tokenValue));
}

base::Result<TokenInfo> Manager::getTokenInfoByKey(std::string_view tokenKey) {
  base::Result<adapter::Value> stored = storage_->Get(tokenKey);
  // The store's error is not passed on (the text stays "token not found"),
  // but its kind is: a store that could not answer is not a missing token.
  if (!stored) {
    const base::ErrorCode code = adapter::IsMissingKey(stored.error())
                                     ? base::ErrorCode::kUnauthenticated
                                     : stored.error().Code();
    return base::Fail(code, "token not found");
  }
  if (!stored->HasValue()) return base::Fail(base::ErrorCode::kUnauthenticated, "token not found");
  const std::string* text = TextUnder(*stored, "token");

  TokenInfo info;
  if (base::Status st = DecodeTokenInfo(*text, info); !st) {
    return base::FailWrap(base::ErrorCode::kInternal, "invalid token data", std::move(st.error()));
  }
  return info;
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
  // The session lives as long as the account's token that lives longest:
  // only ever later, never back, and never for a session that has gone.
  storage_->ExpireIfLater(getSessionKey(info.LoginID), expiry).IgnoreError();
}

}  // namespace veltra::core::manager
