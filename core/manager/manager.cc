#include "veltra/core/manager/manager.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "veltra/base/executor.h"
#include "veltra/core/manager/internal/login_writes.h"
#include "veltra/core/manager/internal/manager_counters.h"
#include "veltra/core/manager/internal/manager_key.h"
#include "veltra/core/manager/internal/record_text.h"
#include "veltra/core/manager/internal/renewal_memo.h"
#include "veltra/platform/json/json.h"

namespace veltra::core::manager {

struct Manager::Renewals {
  Renewals(size_t threads, size_t maxPending) : Executor(threads, maxPending) {}

  RenewalMemo Memo;  // tokens renewed in the current second
  // After the memo, so that it stops before the memo goes.
  base::Executor Executor;
};

namespace {

// The store expiry for a lifetime of `seconds`: none when it is 0 or less.
adapter::Duration LoginExpiry(int64_t seconds) {
  return seconds > 0 ? adapter::Duration(std::chrono::seconds(seconds)) : adapter::Duration(0);
}

std::string_view ResolveDevice(std::span<const std::string_view> device) {
  return device.empty() ? Manager::kDefaultDevice : device.front();
}

template <typename T>
std::shared_ptr<T> NotNull(std::shared_ptr<T> p, const char* what) {
  if (!p) throw base::Fault(std::string("NewManager: null ") + what);
  return p;
}

}  // namespace

std::string EncodeTokenInfo(const TokenInfo& info) {
  std::string out;
  // The names, quotes and punctuation take 56 bytes, the two times at most
  // 20 each, ",\"tag\":" 7; the texts may grow when escaped.
  out.reserve(104 + info.LoginID.size() + info.Device.size() + info.Tag.size());
  platform::json::Writer w(out);
  w.BeginObject()
      .Key("loginId")
      .String(info.LoginID)
      .Key("device")
      .String(info.Device)
      .Key("createTime")
      .Int(info.CreateTime)
      .Key("activeTime")
      .Int(info.ActiveTime);
  if (!info.Tag.empty()) w.Key("tag").String(info.Tag);
  w.EndObject();
  return out;
}

base::Status DecodeTokenInfo(std::string_view text, TokenInfo& info) {
  const platform::json::Field fields[] = {
      {"loginId", &info.LoginID},       {"device", &info.Device}, {"createTime", &info.CreateTime},
      {"activeTime", &info.ActiveTime}, {"tag", &info.Tag},
  };
  return platform::json::DecodeObject(text, fields);
}

Manager::Manager(std::shared_ptr<adapter::Storage> storage, std::shared_ptr<config::Config> cfg,
                 const platform::env::Env& env, const ManagerOptions& options)
    : storage_(NotNull(std::move(storage), "storage")),
      config_(NotNull(std::move(cfg), "config")),
      env_(env),
      generator_(token::NewGenerator(config_, env_)),
      nonceManager_(security::NewNonceManager(storage_, env_)),
      refreshManager_(security::NewRefreshTokenManager(storage_, config_, env_)),
      oauth2Server_(oauth2::NewOAuth2Server(storage_)),
      async_(dynamic_cast<adapter::AsyncStorage*>(storage_.get())),
      renewals_(std::make_unique<Renewals>(options.RenewalThreads, options.MaxPendingRenewals)),
      counters_(options.Metrics ? std::make_unique<Counters>(options.Metrics, *this) : nullptr) {}

Manager::~Manager() {
  {
    // Each is answered within the store's deadline.
    base::MutexLock lock(&asyncMu_);
    while (asyncPending_ != 0) asyncIdle_.Wait(&asyncMu_);
  }
  renewals_->Executor.Stop();
}

base::ExecutorStats Manager::RenewalStats() const { return renewals_->Executor.GetStats(); }

Manager::Key Manager::getTokenKey(std::string_view tokenValue) const {
  return Key(kPrefix, "token:", tokenValue);
}

std::string Manager::getAccountKey(std::string_view loginID, std::string_view device) const {
  std::string key;
  key.reserve(kPrefix.size() + 8 + loginID.size() + 1 + device.size());
  key.append(kPrefix).append("account:").append(loginID).append(":").append(device);
  return key;
}

Manager::Key Manager::getDisableKey(std::string_view loginID) const {
  return Key(kPrefix, "disable:", loginID);
}

base::Result<std::string> Manager::Login(std::string_view loginID) {
  return countLogin(login(loginID, kDefaultDevice));
}

base::Result<std::string> Manager::Login(std::string_view loginID,
                                         std::span<const std::string_view> device) {
  return countLogin(login(loginID, ResolveDevice(device)));
}

base::Result<std::string> Manager::Login(std::string_view loginID,
                                         std::initializer_list<std::string_view> device) {
  return countLogin(login(loginID, ResolveDevice(device)));
}

base::Result<std::string> Manager::countLogin(base::Result<std::string> r) {
  if (r && counters_) counters_->Logins.Increment();
  return r;
}

base::Result<std::string> Manager::Login(std::string_view loginID, std::string_view device) {
  return login(loginID, device);
}

base::Status Manager::LogoutByToken(std::string_view tokenValue) {
  base::Result<bool> ended = endToken(tokenValue);
  if (!ended) return base::Fail(std::move(ended.error()));
  // Then its refresh family, read after the token ended: a refresh that
  // made this token and links it later finds it ended (Manager::Refresh).
  if (base::Status st = endFamilyOf(tokenValue); !st) return st;
  if (counters_) counters_->Logouts.Increment();
  return base::Ok();
}

base::Status Manager::Kickout(std::string_view loginID) {
  return countKickout(kickout(loginID, kDefaultDevice));
}

base::Status Manager::Kickout(std::string_view loginID, std::span<const std::string_view> device) {
  return countKickout(kickout(loginID, ResolveDevice(device)));
}

base::Status Manager::Kickout(std::string_view loginID,
                              std::initializer_list<std::string_view> device) {
  return countKickout(kickout(loginID, ResolveDevice(device)));
}

base::Status Manager::countKickout(base::Status st) {
  if (st && counters_) counters_->Kickouts.Increment();
  return st;
}

base::Status Manager::Kickout(std::string_view loginID, std::string_view device) {
  return kickout(loginID, device);
}

base::Status Manager::kickout(std::string_view loginID, std::string_view device,
                              std::string_view spareFamily) {
  base::Result<adapter::Value> mapped = storage_->Get(getAccountKey(loginID, device));
  if (!mapped) {
    // No mapping is nothing to kick out; a store that could not answer is
    // no proof of that.
    if (adapter::IsMissingKey(mapped.error())) return base::Ok();
    return base::Fail(std::move(mapped.error()));
  }
  if (!mapped->HasValue()) return base::Ok();
  const std::string* tokenValue = TextUnder(*mapped, "account");
  base::Result<bool> ended = endToken(*tokenValue, loginID);
  if (!ended) return base::Fail(std::move(ended.error()));
  // As LogoutByToken: the family after the token.
  return endFamilyOf(*tokenValue, spareFamily);
}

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

void Manager::beginAsync() {
  base::MutexLock lock(&asyncMu_);
  ++asyncPending_;
}

void Manager::endAsync() {
  base::MutexLock lock(&asyncMu_);
  if (--asyncPending_ == 0) asyncIdle_.SignalAll();
}

std::string Manager::loggedIn(const LoginWrites& w) {
  // The record just written is what a renewal in this second would write.
  const config::Config& cfg = *config_;
  if (cfg.AutoRenew && cfg.Timeout > 0) renewals_->Memo.Record(w.Token(), w.Now(), cfg.Timeout);
  return w.Token();
}

void Manager::enforceBoundLater(std::string_view loginID, std::string_view issued, size_t members) {
  const int64_t bound = config_->MaxTokensPerAccount;
  if (bound <= 0 || members <= static_cast<uint64_t>(bound)) return;
  const Key indexKey = getIndexKey(loginID);
  (void)renewals_->Executor.Submit(
      indexKey, [this, id = std::string(loginID), token = std::string(issued),
                 members](std::string_view) { enforceBound(id, token, members); });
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

bool Manager::IsDisable(std::string_view loginID) {
  return storage_->Exists(getDisableKey(loginID));
}

base::Status Manager::Disable(std::string_view loginID, adapter::Duration duration) {
  const Key key = getDisableKey(loginID);
  if (base::Status st = storage_->Set(key, adapter::Value("1"), duration); !st) return st;
  return storage_->Sync(key);
}

base::Status Manager::Untie(std::string_view loginID) {
  return storage_->Delete(getDisableKey(loginID));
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

void Manager::SetAccessProvider(std::shared_ptr<AccessProvider> provider) {
  base::MutexLock lock(&providerMu_);
  provider_ = std::move(provider);
}

std::shared_ptr<AccessProvider> Manager::GetAccessProvider() const {
  base::MutexLock lock(&providerMu_);
  return provider_;
}

void Manager::WaitIdle() { renewals_->Executor.Drain(); }

bool Manager::WaitIdle(std::chrono::milliseconds limit) { return renewals_->Executor.Drain(limit); }

std::shared_ptr<Manager> NewManager(std::shared_ptr<adapter::Storage> storage,
                                    std::shared_ptr<config::Config> cfg,
                                    const platform::env::Env& env, const ManagerOptions& options) {
  if (!cfg) cfg = config::DefaultConfig();
  return std::make_shared<Manager>(std::move(storage), std::move(cfg), env, options);
}

}  // namespace veltra::core::manager
