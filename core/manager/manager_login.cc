// Login, synchronous and asynchronous: the same checks, batch of writes,
// take-backs and answers, in the same order.
#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <utility>

#include "veltra/core/manager/internal/login_writes.h"
#include "veltra/core/manager/internal/manager_counters.h"
#include "veltra/core/manager/internal/manager_key.h"
#include "veltra/core/manager/internal/renewals.h"
#include "veltra/core/manager/manager.h"
#include "veltra/platform/json/json.h"

namespace veltra::core::manager {

namespace {

using Kind = adapter::Write::Kind;

adapter::Duration Seconds(int64_t s) { return std::chrono::seconds(s); }

std::string_view ResolveDevice(std::span<const std::string_view> device) {
  return device.empty() ? Manager::kDefaultDevice : device.front();
}

// The record is JSON, which has no form for bytes that are not UTF-8: two
// ids differing only there would read back as one.
base::Status CheckLoginID(std::string_view loginID) {
  if (!platform::json::IsValidUTF8(loginID)) {
    return base::Fail(base::ErrorCode::kInvalidArgument, "invalid login id: not valid UTF-8");
  }
  return base::Ok();
}

base::Error Disabled() { return base::Error(base::ErrorCode::kDenied, "account is disabled"); }

// The answer of the disable key's read: refused while the key is there, and
// refused with the store's error when the store could not tell.
base::Status JudgeDisable(base::Result<std::optional<adapter::Value>> stored) {
  if (!stored) return base::Fail(std::move(stored.error()));
  if (stored->has_value()) return base::Fail(Disabled());
  return base::Ok();
}

}  // namespace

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
  return countLogin(login(loginID, device));
}

adapter::Duration Manager::loginExpiry() const {
  const config::Config& cfg = *config_;
  if (cfg.MaxLifetime <= 0) return cfg.Timeout > 0 ? Seconds(cfg.Timeout) : adapter::Duration(0);
  return Seconds(cfg.Timeout > 0 ? std::min(cfg.Timeout, cfg.MaxLifetime) : cfg.MaxLifetime);
}

base::Status Manager::checkEnabled(std::string_view loginID) {
  return JudgeDisable(storage_->Lookup(getDisableKey(loginID)));
}

Manager::LoginWrites::LoginWrites(const Manager& m, std::string_view loginID,
                                  std::string_view device, std::string tokenValue, int64_t now)
    : token_(std::move(tokenValue)),
      now_(now),
      // A fresh session replaces whatever the account's session key held.
      session_(session::NewSession(std::string(loginID), m.storage_, std::string(kPrefix), m.env_)),
      tokenKey_(m.getTokenKey(token_)),
      accountKey_(m.getAccountKey(loginID, device)),
      indexKey_(m.getIndexKey(loginID)) {
  const adapter::Duration expiry = m.loginExpiry();
  const TokenInfo info{std::string(loginID), std::string(device), now, now, {}};
  // Its three entries go out in one write, which stores the very text that
  // three saves in a row would leave.
  session_->Put("loginId", std::string(loginID));
  session_->Put("device", std::string(device));
  session_->Put("loginTime", now);
  base::Result<std::string> sessionText = session_->Encode();
  // One round trip on a network store; each write lands in this order, so a
  // reader that finds the mapping finds the record it names. The index entry
  // goes last: a LogoutAll that lists the account after it ends this token,
  // one that listed it before leaves a token issued after it began.
  writes_[0] = {Kind::kSet, tokenKey_, adapter::Value(EncodeTokenInfo(info)), expiry};
  writes_[1] = {Kind::kSet, accountKey_, adapter::Value(token_), expiry};
  // The session lives as long as this token, the one of the account that
  // expires last (every earlier token was given at most the same lifetime
  // from an earlier second); renewals move it later.
  writes_[2] = {Kind::kSet, session_->Key(), adapter::Value(sessionText.value_or("")), expiry};
  writes_[3] = {.Op = Kind::kIndexAdd,
                .Key = indexKey_,
                .Payload = adapter::Value(token_),
                .Expiration = expiry,
                .Members = &indexMembers_};
  // The session's encoding cannot fail for text and integer entries; were it
  // to, the session write is left out (its errors never fail a login).
  if (!sessionText) {
    writes_[2] = std::move(writes_[3]);
    count_ = 3;
  }
}

base::Status Manager::LoginWrites::Judge(std::vector<base::Status> results) {
  const size_t n = count_;
  if (results.size() != n) throw base::Fault("storage Apply answered the wrong number of writes");
  sessionWritten_ = n == 4 && results[2];
  base::Status& indexed = results[n - 1];
  // A store without indexes still logs in; only GetTokens and LogoutAll
  // refuse there.
  indexWritten_ = static_cast<bool>(indexed);
  if (!indexed && adapter::IsNotSupported(indexed.error())) indexed = base::Ok();

  // A login stops at its first failed write, but the writes after it went
  // out in the same batch: take back those that landed. Without its mapping
  // or index entry the record goes too, since no caller will ever hold this
  // token.
  if (!results[0]) {
    if (results[1]) undo_[undoCount_++] = {Kind::kDelete, accountKey_};
    takeBack();
    return base::Fail(std::move(results[0].error()));
  }
  if (!results[1]) {
    undo_[undoCount_++] = {Kind::kDelete, tokenKey_};
    takeBack();
    return base::FailWrap("failed to save account mapping", std::move(results[1].error()));
  }
  if (!indexed) {
    undo_[undoCount_++] = {Kind::kDelete, tokenKey_};
    takeBack();
    return base::FailWrap("failed to index token", std::move(indexed.error()));
  }
  return base::Ok();
}

void Manager::LoginWrites::takeBack() {
  if (sessionWritten_) undo_[undoCount_++] = {Kind::kDelete, session_->Key()};
  unindex_ = indexWritten_;
}

base::Result<std::string> Manager::login(std::string_view loginID, std::string_view device,
                                         std::string_view spareFamily) {
  if (base::Status st = CheckLoginID(loginID); !st) return base::Fail(std::move(st.error()));
  if (base::Status st = checkEnabled(loginID); !st) return base::Fail(std::move(st.error()));
  if (!config_->IsConcurrent) kickout(loginID, device, spareFamily).IgnoreError();
  base::Result<std::string> token = generator_->Generate(loginID, device);
  if (!token) return base::FailWrap("failed to generate token", std::move(token.error()));

  LoginWrites w(*this, loginID, device, std::move(*token), env_.Clock->NowSeconds());
  base::Status st = w.Judge(storage_->Apply(w.Batch()));
  if (!st) {
    if (!w.Undo().empty()) (void)storage_->Apply(w.Undo());
    if (w.Unindex()) storage_->IndexRemove(w.IndexKey(), w.Token()).IgnoreError();
    return base::Fail(std::move(st.error()));
  }
  enforceBound(loginID, w.Token(), w.IndexMembers(), spareFamily);
  return loggedIn(w);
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

bool Manager::CanLoginAsync() const { return async_ != nullptr && config_->IsConcurrent; }

void Manager::LoginAsync(std::string_view loginID, LoginDone done) {
  LoginAsync(loginID, kDefaultDevice, std::move(done));
}

void Manager::LoginAsync(std::string_view loginID, std::string_view device, LoginDone done) {
  if (!CanLoginAsync()) return done(countLogin(login(loginID, device)));
  if (base::Status st = CheckLoginID(loginID); !st) return done(base::Fail(std::move(st.error())));
  // The token and its writes are made here, on the caller's thread, rather
  // than on the store's (which carries every answer of its connection);
  // they touch no store, and a failure to make the token is answered only
  // after the disable check, as Login answers it.
  base::Result<std::string> token = generator_->Generate(loginID, device);
  std::shared_ptr<LoginWrites> w;
  if (token) {
    w = std::make_shared<LoginWrites>(*this, loginID, device, std::move(*token),
                                      env_.Clock->NowSeconds());
  }
  beginAsync();
  async_->LookupAsync(
      getDisableKey(loginID),
      [this, w = std::move(w), token = std::move(token),
       done = std::move(done)](base::Result<std::optional<adapter::Value>> stored) mutable {
        if (base::Status st = JudgeDisable(std::move(stored)); !st) {
          // The writes hold the store (through their session): let go of
          // them before the answer, after which the caller may drop its own
          // references, so that the store is never destroyed on its own
          // thread with this callback.
          w.reset();
          return endLogin(std::move(st.error()), done);
        }
        if (!w) {
          return endLogin(base::Error::Wrap("failed to generate token", std::move(token.error())),
                          done);
        }
        storeLoginAsync(std::move(w), std::move(done));
      });
}

void Manager::storeLoginAsync(std::shared_ptr<LoginWrites> w, LoginDone done) {
  // Held through the call: the answer may come (and release its copy) within it.
  const std::shared_ptr<LoginWrites> held = w;
  LoginWrites& writes = *held;
  async_->ApplyAsync(writes.Batch(), [this, w = std::move(w), done = std::move(done)](
                                         std::vector<base::Status> results) mutable {
    base::Status st = w->Judge(std::move(results));
    if (!st) return takeBackAsync(std::move(w), std::move(st.error()), std::move(done));
    enforceBoundLater(w->LoginID(), w->Token(), w->IndexMembers());
    if (counters_) counters_->Logins.Increment();
    done(loggedIn(*w));
    endAsync();
  });
}

void Manager::takeBackAsync(std::shared_ptr<LoginWrites> w, base::Error error, LoginDone done) {
  auto unindex = [this, w, error = std::move(error), done = std::move(done)]() mutable {
    if (!w->Unindex()) return endLogin(std::move(error), done);
    async_->IndexRemoveAsync(w->IndexKey(), w->Token(),
                             [this, error = std::move(error), done = std::move(done)](
                                 base::Status) mutable { endLogin(std::move(error), done); });
  };
  if (w->Undo().empty()) return unindex();
  async_->ApplyAsync(w->Undo(), [w, unindex = std::move(unindex)](
                                    std::vector<base::Status>) mutable { unindex(); });
}

void Manager::endLogin(base::Error error, LoginDone& done) {
  done(base::Fail(std::move(error)));
  endAsync();
}

}  // namespace veltra::core::manager
