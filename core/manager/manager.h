// The login manager: issues tokens, checks them, renews them in the
// background, logs them out and kicks accounts out.
//
// All state lives in the store under these keys (joined as they are, with no
// escaping):
//   "veltra:token:<token>"              the token's TokenInfo as JSON text;
//                                       expires Timeout after the login, and
//                                       each renewal pushes it forward
//   "veltra:account:<loginID>:<device>" the newest token of that pair, as text;
//                                       expires Timeout after the login
//   "veltra:tokens:<loginID>"           the account's index: each live token
//                                       of it, on every device, until that
//                                       token's expiry
//   "veltra:disable:<loginID>"          present while the account is disabled
//   "veltra:session:<loginID>"          the account's Session; lives as long
//                                       as a token of the account can: each
//                                       login sets it to the new token's
//                                       expiry (none when tokens never
//                                       expire), each renewal moves it later
//                                       to the renewed token's, never sooner
// and the refresh-token families' keys (core/security/refresh_token.h).
//
// Revocation reaches refresh tokens: LogoutByToken and every kick-out end
// the refresh family of the token they end, LogoutAll ends every family of
// the account, and a disabled account's refreshes fail while it is disabled.
//
// The Manager reads seven fields of its configuration at each call: Timeout,
// MaxLifetime, ActiveTimeout, IsConcurrent, AutoRenew, MaxTokensPerAccount and
// RefreshMaxLifetime. Each store operation
// is atomic, a sequence of them is not. The only locks the Manager takes on the request path are
// the renewal memo's (shared on a check, exclusive for a moment on a login or renewal) and the
// renewal queue's, for a moment per renewing check.
//
// Renewal. With AutoRenew on and Timeout > 0, every check that finds a token
// live queues a renewal on the Manager's own small thread pool and returns
// without waiting for it, unless the token was issued or renewed in this very
// second (that renewal would write exactly what is stored). The renewal reads the record and writes
// it back with ActiveTime set to now and the expiry set back to Timeout (never past the login plus
// MaxLifetime), in one store operation
// that only lands while the token key still exists: a logout, kick-out or inactivity deletion is
// never undone by a renewal that read the record before it. (A record that does not decode only has
// its expiry moved.) A renewal for a token that already has one queued (not yet started) is
// dropped, since the waiting one reads the time and the record when it runs and so writes the same
// thing. A renewal that lands also moves the token's entry in the account
// index and, while it still names this token, the account mapping to the
// new expiry, so that a kick-out reaches the token for as long as it lives.
//
// Overload. At most ManagerOptions::MaxPendingRenewals tokens (64K by
// default) wait for renewal; when the queue is full, further renewals are
// dropped and the checks go on answering at full speed. A token whose
// renewal was dropped stays live until its current expiry, and a later check
// renews it; with ActiveTimeout > 0 its activity is credited only once a
// renewal gets through. RenewalStats() counts queued, coalesced and dropped
// renewals. Destroying the Manager drops the renewals not yet started and
// waits for the running ones.
//
// Faults. A value that is not text under a token or account key (put there
// by another writer of the store) throws base::Fault naming the kind found;
// nothing here catches it, in a renewal either (the process ends then).
#ifndef VELTRA_CORE_MANAGER_MANAGER_H_
#define VELTRA_CORE_MANAGER_MANAGER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/base/executor_stats.h"
#include "veltra/base/mutex.h"
#include "veltra/core/adapter/async_storage.h"
#include "veltra/core/adapter/storage.h"
#include "veltra/core/config/config.h"
#include "veltra/core/oauth2/oauth2.h"
#include "veltra/core/security/nonce.h"
#include "veltra/core/security/refresh_token.h"
#include "veltra/core/token/token.h"
#include "veltra/platform/env/env.h"
#include "veltra/platform/metrics/metrics.h"

namespace veltra::core::manager {

// The record kept per token, stored as compact JSON with the keys "loginId",
// "device", "createTime", "activeTime" and, only when not empty, "tag".
struct TokenInfo {
  std::string LoginID;
  std::string Device;
  int64_t CreateTime = 0;  // Unix second of the login
  int64_t ActiveTime = 0;  // Unix second of the login, then of each renewal
  std::string Tag;

  bool operator==(const TokenInfo&) const = default;
};

// The stored form of a token record:
// {"loginId":…,"device":…,"createTime":…,"activeTime":…} and "tag" last when
// it is not empty.
std::string EncodeTokenInfo(const TokenInfo& info);

// Reads a stored record into `info`: members that `text` lacks (or holds as
// null) leave their field as it is, unknown members are ignored. Fails with
// the JSON decoder's error for text that is not such an object.
base::Status DecodeTokenInfo(std::string_view text, TokenInfo& info);

// What one read of a token's record tells (Manager::CheckToken).
struct TokenCheck {
  enum class Outcome {
    kNotLogin,    // not live: empty, missing, expired, or ended by the activity check
    kLive,        // live
    kStoreError,  // the store could not answer; the token may well be live
  };
  Outcome State = Outcome::kNotLogin;
  // For a live token, the login id of its record; empty when the record does
  // not decode (GetLoginID fails with "invalid token data: %w" then).
  std::string LoginID;
  // For kStoreError, the store's error, unchanged.
  std::optional<base::Error> StoreError;
  // For a live token whose record decodes, the device of its login.
  std::string Device = {};

  bool Live() const { return State == Outcome::kLive; }
};

// A live token of an account and its record.
struct AccountToken {
  std::string Token;
  TokenInfo Info;
};

// What a login with refresh answers: a token of this Manager and the refresh
// token that gets the next one.
struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
};

// An application's source of an account's permissions and roles. Optional;
// the Manager only holds it for the request context.
class AccessProvider {
 public:
  virtual ~AccessProvider() = default;
  virtual std::vector<std::string> GetPermissions(std::string_view loginID) = 0;
  virtual std::vector<std::string> GetRoles(std::string_view loginID) = 0;
};

// How a Manager runs its background renewals.
struct ManagerOptions {
  // Renewal threads. Renewals compete with the checks for the store's write
  // lock, so a small number does best on the in-memory store; a store
  // reached over the network, where a renewal mostly waits, gains from more.
  size_t RenewalThreads = 2;
  // The most tokens waiting for renewal at once; further renewals are dropped.
  size_t MaxPendingRenewals = 64 * 1024;
  // Where the Manager counts its logins, logouts, kick-outs, refreshes,
  // refresh reuse detections and renewals (veltra_logins_total,
  // veltra_logouts_total, veltra_kickouts_total, veltra_refreshes_total,
  // veltra_refresh_reuse_detections_total, veltra_renewals_total{outcome=
  // "queued"|"coalesced"|"dropped"}); none when null. Counting takes no lock.
  std::shared_ptr<platform::metrics::Registry> Metrics{};
};

class Manager {
 public:
  // The prefix of every key.
  static constexpr std::string_view kPrefix = "veltra:";
  // Device used when a login or kick-out names none.
  static constexpr std::string_view kDefaultDevice = "default";

  // Prefer NewManager. Throws base::Fault when `storage` or `cfg` is null.
  Manager(std::shared_ptr<adapter::Storage> storage, std::shared_ptr<config::Config> cfg,
          const platform::env::Env& env, const ManagerOptions& options = {});
  // Drops queued renewals and joins the running one(s).
  ~Manager();

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Issues a token for `loginID` on the device: the first element of `device`
  // (even an empty text), or "default" when none is given. Fails with
  // "invalid login id: not valid UTF-8" when `loginID` is not well-formed
  // UTF-8, and with "account is disabled" when the disable key exists (in
  // both cases nothing is removed, written or issued); with IsConcurrent off, first removes the
  // token the account mapping of this pair names. Then stores the TokenInfo and the account mapping
  // (both expiring after Timeout, never when Timeout <= 0) and writes a fresh Session with
  // "loginId", "device" and "loginTime", expiring with the token. When the account then holds
  // more than MaxTokensPerAccount live tokens, those that expire first are ended (LoginAsync:
  // right after, on the renewal threads; a store that cannot tell its index's size or trim it
  // keeps no bound). Errors: "failed to generate token: %w", the store's error
  // of the token write unchanged, "failed to save account mapping: %w" (the token record just
  // written is then deleted again, so no token lives that no caller holds).
  base::Result<std::string> Login(std::string_view loginID);
  base::Result<std::string> Login(std::string_view loginID,
                                  std::span<const std::string_view> device);
  base::Result<std::string> Login(std::string_view loginID,
                                  std::initializer_list<std::string_view> device);
  // `device` itself (even an empty text), as `Login(loginID, {device})`.
  base::Result<std::string> Login(std::string_view loginID, std::string_view device);

  // What LoginAsync answers.
  using LoginDone = std::move_only_function<void(base::Result<std::string>)>;

  // Login without blocking, for callers on an event loop: the same checks,
  // writes, take-backs, answers and errors as Login, in the same order, each
  // step started from the store's answer to the one before (the disable
  // key's existence, then the batch of writes, then, when a write failed,
  // the take-back). Asynchronous when CanLoginAsync(): `done` then runs on
  // a thread of the store's within a few of its deadlines (or on the
  // calling thread when the login fails before touching the store). When
  // not, this is Login and `done` runs before the call returns. `done` must
  // not block. Destroying the Manager waits for the logins still
  // outstanding. `device` as the first element of Login's.
  void LoginAsync(std::string_view loginID, LoginDone done);
  void LoginAsync(std::string_view loginID, std::string_view device, LoginDone done);

  // Whether LoginAsync runs without blocking under the configuration as it
  // is now: the store offers adapter::AsyncStorage and IsConcurrent is on
  // (with it off, a login first kicks out the previous token, which reads
  // and deletes through the synchronous contract). A caller on an event
  // loop that gets false runs Login off the loop instead.
  bool CanLoginAsync() const;

  // Deletes the token's record; the account mapping and the session stay.
  // A token issued with a refresh token ends its family too (every refresh
  // token and token of that login). An unknown token is success. Returns
  // the store's error unchanged: on failure the token may still be live.
  base::Status LogoutByToken(std::string_view tokenValue);

  // Deletes the token the account mapping of (`loginID`, device) names, and
  // ends its refresh family as LogoutByToken does; the device resolves as
  // in Login. No mapping (the read fails with "key not
  // found: …" or "key expired: …") is success: nothing to kick out. Any
  // other failure of the read, and the store's error of the delete, is
  // returned unchanged; the token may then still be live.
  base::Status Kickout(std::string_view loginID);
  base::Status Kickout(std::string_view loginID, std::span<const std::string_view> device);
  base::Status Kickout(std::string_view loginID, std::initializer_list<std::string_view> device);
  base::Status Kickout(std::string_view loginID, std::string_view device);

  // Whether the token is live. Empty: false without touching the store. With
  // ActiveTimeout > 0, a token whose last activity lies more than
  // ActiveTimeout seconds back is deleted and reported not live (a record
  // that cannot be read skips this check). A live token is queued for renewal
  // when AutoRenew is on and Timeout > 0, unless it was issued or renewed in
  // the current second.
  bool IsLogin(std::string_view tokenValue);

  // Success when IsLogin is true, otherwise "not login".
  base::Status CheckLogin(std::string_view tokenValue);

  // The login id behind a live token. Errors: "not login", "token not found"
  // (the record went away after the check), "invalid token data: %w".
  base::Result<std::string> GetLoginID(std::string_view tokenValue);

  // IsLogin and GetLoginID in one read of the token's record (Storage::
  // Lookup), which proves the token live when it is there: the same checks,
  // activity deletion and renewal as IsLogin, and the login id GetLoginID
  // would give. Unlike IsLogin it tells a store that could not answer
  // (kStoreError) from a token that is not live.
  TokenCheck CheckToken(std::string_view tokenValue);

  // CheckToken without blocking, for callers on an event loop. On a store
  // that offers adapter::AsyncStorage, the read (and the deletion of an idle
  // token) is asynchronous and `done` runs on the store's thread within its
  // deadline; on any other store this is CheckToken and `done` runs before
  // the call returns. `done` must not block. Destroying the Manager waits
  // for the checks still outstanding.
  void CheckTokenAsync(std::string_view tokenValue, std::move_only_function<void(TokenCheck)> done);

  // Every live token of `loginID`, on every device (earlier tokens of a
  // device that concurrent logins left live included), with its record, in
  // no particular order; the second form stops after `limit` of them.
  // Tokens that ended or expired are dropped from the index (and, with
  // ActiveTimeout > 0, tokens idle for longer are ended as IsLogin would).
  // The records are read in batches of up to kBatchTokens, each one round
  // trip on a network store. Fails with "failed to list tokens: %w" when
  // the store fails, a read of a record included: a token is dropped from
  // the index only when the store answered that its record is gone.
  base::Result<std::vector<AccountToken>> GetTokens(std::string_view loginID);
  base::Result<std::vector<AccountToken>> GetTokens(std::string_view loginID, size_t limit);

  // The most tokens GetTokens, LogoutAll and a login's bound read or end in
  // one batch of store operations.
  static constexpr size_t kBatchTokens = 1000;

  // Ends every live token of `loginID` and answers how many it ended (the
  // tokens that were live and are now ended: a token idle past
  // ActiveTimeout is removed too, but it was not live and is not counted),
  // and first every refresh family of the account: no refresh token issued
  // before this call began works afterwards. A token whose login (or
  // refresh) completed before this call began is ended; a login racing it
  // is either ended or stays live and listed. Also fails with "failed to
  // end refresh tokens: %w". Fails with "failed
  // to list tokens: %w" or "failed to end token: %w" (the tokens it could
  // not end stay live and listed). Ends the tokens in batches as GetTokens
  // reads them.
  base::Result<size_t> LogoutAll(std::string_view loginID);

  // Login (same rules and errors) that also answers a refresh token, the
  // first of a new family, which ends RefreshMaxLifetime after this login
  // however often it is refreshed. Fails with "failed to issue refresh
  // token: %w" (the token just issued is ended again).
  base::Result<TokenPair> LoginWithRefresh(std::string_view loginID);
  base::Result<TokenPair> LoginWithRefresh(std::string_view loginID,
                                           std::initializer_list<std::string_view> device);

  // Trades a refresh token for a new token and a new refresh token of the
  // same family; the one presented is used up. Either the refresh completes
  // (the new pair is stored and answered, the old one used up) or it fails
  // and the one presented stays usable: a retry with it after any failure
  // but "refresh token reused" is an ordinary refresh. Errors: "invalid
  // refresh token" (unknown, expired, its family ended or reached its end),
  // "account is disabled" (refused while the account is disabled),
  // "refresh token reused" (it was used before: its whole family, every
  // refresh token and every token that came from that login, is ended),
  // the errors of Login, and the store's error unchanged when it could not
  // answer or hold the new pair.
  base::Result<TokenPair> Refresh(std::string_view refreshToken);

  // Whether the disable key of `loginID` exists. False too when the store
  // could not answer (as Storage::Exists); Login and Refresh do not rely on
  // it and fail with the store's error instead.
  bool IsDisable(std::string_view loginID);

  // Writes the disable key of `loginID`, expiring after `duration` (<= 0:
  // until Untie). Tokens already issued stay live; new logins fail.
  base::Status Disable(std::string_view loginID, adapter::Duration duration);

  // Removes the disable key of `loginID`.
  base::Status Untie(std::string_view loginID);

  // The configuration record itself (shared, never copied).
  const std::shared_ptr<config::Config>& GetConfig() const { return config_; }
  const std::shared_ptr<adapter::Storage>& GetStorage() const { return storage_; }

  const std::shared_ptr<security::NonceManager>& GetNonceManager() const { return nonceManager_; }
  const std::shared_ptr<security::RefreshTokenManager>& GetRefreshTokenManager() const {
    return refreshManager_;
  }
  const std::shared_ptr<oauth2::OAuth2Server>& GetOAuth2Server() const { return oauth2Server_; }

  // The application's permission and role source, or null. Thread-safe.
  void SetAccessProvider(std::shared_ptr<AccessProvider> provider);
  std::shared_ptr<AccessProvider> GetAccessProvider() const;

  // For tests, benchmarks and orderly shutdown: waits until no renewal is
  // queued or running (checks made meanwhile may queue more, which it also
  // waits for). Nothing in the library calls it.
  void WaitIdle();
  // WaitIdle for at most `limit`; true when no renewal was left.
  bool WaitIdle(std::chrono::milliseconds limit);

  // How many renewals were queued, coalesced with a waiting one, or dropped
  // because the queue was full.
  base::ExecutorStats RenewalStats() const;

 private:
  class Key;  // a key built on the stack when it fits

  class LoginWrites;  // a login's batch of writes (internal/login_writes.h)

  // `spareFamily`: the refresh family a kick-out the login makes must not
  // end (a refresh's own).
  base::Result<std::string> login(std::string_view loginID, std::string_view device,
                                  std::string_view spareFamily = {});
  // Counts a login that issued a token, then hands on `r`.
  base::Result<std::string> countLogin(base::Result<std::string> r);
  // After the writes of `w` landed: the renewal memo told, the token.
  std::string loggedIn(const LoginWrites& w);
  // Applies the batch of `w`, then answers (or takes back, then answers).
  void storeLoginAsync(std::shared_ptr<LoginWrites> w, LoginDone done);
  // Takes back what the failed batch of `w` wrote, then answers `error`.
  void takeBackAsync(std::shared_ptr<LoginWrites> w, base::Error error, LoginDone done);
  // Answers an asynchronous login's failure and counts it out.
  void endLogin(base::Error error, LoginDone& done);
  base::Status kickout(std::string_view loginID, std::string_view device,
                       std::string_view spareFamily = {});
  // Counts a kick-out that succeeded, then hands on `st`.
  base::Status countKickout(base::Status st);
  // The verdict on a token's stored record (none: missing), before the
  // activity deletion: kLive or kNotLogin, with the record's login id; `idle`
  // is set when the activity check ends the token.
  TokenCheck judgeRecord(const std::optional<adapter::Value>& stored, bool& idle) const;
  // Queues the renewal a live check starts (see IsLogin).
  void renewLater(std::string_view tokenValue);
  // The verdict of an asynchronous read, then `done`.
  void finishCheck(std::string tokenValue, base::Result<std::optional<adapter::Value>> stored,
                   std::move_only_function<void(TokenCheck)> done);
  // Counts an asynchronous check or login in and out (asyncMu_), the last
  // out waking the destructor.
  void beginAsync();
  void endAsync();
  // The renewal task: expiry back to Timeout, ActiveTime to now.
  void renew(std::string_view tokenValue);

  Key getTokenKey(std::string_view tokenValue) const;
  std::string getAccountKey(std::string_view loginID, std::string_view device) const;
  Key getDisableKey(std::string_view loginID) const;
  Key getIndexKey(std::string_view loginID) const;
  Key getSessionKey(std::string_view loginID) const;

  // The store expiry of a new login's token: Timeout, capped by MaxLifetime.
  adapter::Duration loginExpiry() const;
  // The expiry a renewal at `now` gives the token of `info`: Timeout, never
  // past the login plus MaxLifetime. Zero when the token must not be renewed.
  adapter::Duration renewalExpiry(const TokenInfo& info, int64_t now) const;
  // Moves the token's index entry and, while it names the token, the
  // account mapping to `expiry`.
  void renewIndexes(std::string_view tokenValue, const TokenInfo& info, adapter::Duration expiry);
  // Fails with "account is disabled" (kDenied) while the disable key of
  // `loginID` exists, and with the store's error when the store could not
  // tell: a refusal is never skipped because a read failed.
  base::Status checkEnabled(std::string_view loginID);
  // Whether the token of `info` has been idle for longer than ActiveTimeout
  // (and so is not live whatever the store holds).
  bool idle(const TokenInfo& info) const;
  // Deletes the token's record and its index entry (of `loginID` when the
  // record is gone); answers whether a live token ended (a record idle past
  // ActiveTimeout was not live).
  base::Result<bool> endToken(std::string_view tokenValue,
                              std::optional<std::string_view> loginID = std::nullopt);
  // What ending a batch of tokens came to.
  struct Ended {
    size_t Count = 0;                    // live tokens ended
    std::optional<base::Error> Failure;  // the first failure; those tokens stay listed
  };
  // Ends `tokens` of `loginID` in one batch: takes their records, waits for
  // the endings to be durable, then (when `unindex`) removes them from the
  // account's index.
  Ended endTokens(std::span<const std::string> tokens, std::string_view loginID, bool unindex);
  // Removes `tokens` from the index under `indexKey` in one batch.
  void unindex(std::string_view indexKey, std::span<const std::string> tokens);
  // Ends the tokens of `loginID` beyond MaxTokensPerAccount, those that
  // expire first but never `issued` (the token just issued), when the index
  // holds `members`, and their refresh families but `spareFamily` (the one
  // a refresh's own login renews).
  void enforceBound(std::string_view loginID, std::string_view issued, size_t members,
                    std::string_view spareFamily = {});
  // The same on the renewal threads (its reads and deletes block), one
  // waiting per account; one dropped for a full queue is made by the
  // account's next login.
  void enforceBoundLater(std::string_view loginID, std::string_view issued, size_t members);
  // Ends a refresh family and every token it held.
  base::Status endFamily(std::string_view familyID);
  // Ends the refresh family of `tokenValue` unless it is `spare`.
  base::Status endFamilyOf(std::string_view tokenValue, std::string_view spare = {});
  // The absolute lifetime of a new refresh family (RefreshMaxLifetime).
  adapter::Duration familyLifetime() const;
  base::Result<TokenPair> loginWithRefresh(std::string_view loginID, std::string_view device);
  // "token not found" or "invalid token data: %w".
  base::Result<TokenInfo> getTokenInfo(std::string_view tokenValue);
  base::Result<TokenInfo> getTokenInfoByKey(std::string_view tokenKey);

  const std::shared_ptr<adapter::Storage> storage_;
  const std::shared_ptr<config::Config> config_;
  const platform::env::Env env_;
  const std::shared_ptr<token::Generator> generator_;
  const std::shared_ptr<security::NonceManager> nonceManager_;
  const std::shared_ptr<security::RefreshTokenManager> refreshManager_;
  const std::shared_ptr<oauth2::OAuth2Server> oauth2Server_;

  mutable base::Mutex providerMu_;
  std::shared_ptr<AccessProvider> provider_ VELTRA_GUARDED_BY(providerMu_);

  // The store's asynchronous operations, or null; checks and logins still
  // outstanding on it.
  adapter::AsyncStorage* const async_;
  base::Mutex asyncMu_;
  base::CondVar asyncIdle_;  // the last outstanding one ended
  size_t asyncPending_ VELTRA_GUARDED_BY(asyncMu_) = 0;

  // The tokens renewed in the current second and the renewal threads.
  struct Renewals;
  // Last, so that it stops (and no renewal runs) before any member above goes.
  const std::unique_ptr<Renewals> renewals_;
  // What is counted, or null. After the renewals: it reads their counts.
  struct Counters;
  const std::unique_ptr<Counters> counters_;
};

// A Manager over `storage` and `cfg` (the record itself, not a copy; a new
// default record when null), reading time and randomness from `env`.
std::shared_ptr<Manager> NewManager(std::shared_ptr<adapter::Storage> storage,
                                    std::shared_ptr<config::Config> cfg = nullptr,
                                    const platform::env::Env& env = platform::env::Env::Default(),
                                    const ManagerOptions& options = {});

}  // namespace veltra::core::manager

#endif  // VELTRA_CORE_MANAGER_MANAGER_H_
