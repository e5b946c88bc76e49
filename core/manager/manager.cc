// The Manager's life and its keys: construction, the store keys it writes,
// the token record's JSON form, an account's disable switch, the access
// provider, and waiting for its background work. Login is manager_login.cc,
// checks and renewal manager_check.cc, logouts, kick-outs and the account's
// tokens manager_tokens.cc, refresh tokens manager_refresh.cc.
#include "veltra/core/manager/manager.h"

#include <string>
#include <utility>

#include "veltra/core/manager/internal/manager_counters.h"
#include "veltra/core/manager/internal/manager_key.h"
#include "veltra/core/manager/internal/renewals.h"
#include "veltra/platform/json/json.h"

namespace veltra::core::manager {

namespace {

// Lets the constructor reject a null pointer inside its initializer list, before anything is built
// from it.
template <typename T>
std::shared_ptr<T> NotNull(std::shared_ptr<T> p, const char* what) {
  if (!p) throw base::Fault(std::string("NewManager: null ") + what);
  return p;
}

}  // namespace

// Writes the record that DecodeTokenInfo reads back; the member names in the two functions must
// stay the same, or stored tokens lose fields.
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
  // An empty tag is left out of the record altogether.
  if (!info.Tag.empty()) w.Key("tag").String(info.Tag);
  w.EndObject();
  return out;
}

base::Status DecodeTokenInfo(std::string_view text, TokenInfo& info) {
  // Each name is bound to the address of a field, so decoding writes straight into the caller's
  // object.
  const platform::json::Field fields[] = {
      {"loginId", &info.LoginID},       {"device", &info.Device}, {"createTime", &info.CreateTime},
      {"activeTime", &info.ActiveTime}, {"tag", &info.Tag},
  };
  return platform::json::DecodeObject(text, fields);
}

// Members are initialised in the order the class declares them, not the order written here, so
// storage_, config_ and env_ must be declared ahead of the members built from them, and renewals_
// ahead of counters_, which reads the executor's counts. async_ is null when the store does not
// implement AsyncStorage; it is a plain pointer into the object that storage_ keeps alive.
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

// Waits until every beginAsync has been matched by an endAsync, then stops the renewals. A missing
// endAsync would make this wait forever.
Manager::~Manager() {
  {
    // Each is answered within the store's deadline.
    base::MutexLock lock(&asyncMu_);
    while (asyncPending_ != 0) asyncIdle_.Wait(&asyncMu_);
  }
  // Stopped in the body, while all members still exist, since member destruction starts only after
  // it.
  renewals_->Executor.Stop();
}

base::ExecutorStats Manager::RenewalStats() const { return renewals_->Executor.GetStats(); }

// Key cannot be copied because its view may point into its own buffer; returning a temporary
// builds it directly in the caller's storage.
Manager::Key Manager::getTokenKey(std::string_view tokenValue) const {
  return Key(kPrefix, "token:", tokenValue);
}

// Login id "42" on device "web" gives the prefix followed by "account:42:web".
std::string Manager::getAccountKey(std::string_view loginID, std::string_view device) const {
  std::string key;
  // The 8 is the length of "account:" and the 1 is the colon before the device.
  key.reserve(kPrefix.size() + 8 + loginID.size() + 1 + device.size());
  key.append(kPrefix).append("account:").append(loginID).append(":").append(device);
  return key;
}

Manager::Key Manager::getDisableKey(std::string_view loginID) const {
  return Key(kPrefix, "disable:", loginID);
}

Manager::Key Manager::getIndexKey(std::string_view loginID) const {
  return Key(kPrefix, "tokens:", loginID);
}

Manager::Key Manager::getSessionKey(std::string_view loginID) const {
  return Key(kPrefix, "session:", loginID);
}

// Call before starting an asynchronous operation, so that the destructor cannot miss it.
void Manager::beginAsync() {
  base::MutexLock lock(&asyncMu_);
  ++asyncPending_;
}

void Manager::endAsync() {
  base::MutexLock lock(&asyncMu_);
  // Signalled with the mutex held, so the destructor cannot leave its wait and destroy asyncIdle_
  // before the signal is sent.
  if (--asyncPending_ == 0) asyncIdle_.SignalAll();
}

// Only the key's presence counts; the "1" stored by Disable is not read, and the account stays
// disabled as long as the store keeps the key.
bool Manager::IsDisable(std::string_view loginID) {
  return storage_->Exists(getDisableKey(loginID));
}

base::Status Manager::Disable(std::string_view loginID, adapter::Duration duration) {
  const Key key = getDisableKey(loginID);
  // A failed Set returns at once and skips Sync. An error from Sync comes after the key was set,
  // so it does not mean that the account is still enabled.
  if (base::Status st = storage_->Set(key, adapter::Value("1"), duration); !st) return st;
  return storage_->Sync(key);
}

// Reverses Disable by deleting the key that IsDisable looks for.
base::Status Manager::Untie(std::string_view loginID) {
  return storage_->Delete(getDisableKey(loginID));
}

void Manager::SetAccessProvider(std::shared_ptr<AccessProvider> provider) {
  base::MutexLock lock(&providerMu_);
  provider_ = std::move(provider);
}

// Returns a shared pointer copied under the lock, so the caller's provider stays alive even if
// SetAccessProvider replaces it meanwhile.
std::shared_ptr<AccessProvider> Manager::GetAccessProvider() const {
  base::MutexLock lock(&providerMu_);
  return provider_;
}

// Drains the renewal executor only; operations counted by beginAsync are waited for in the
// destructor.
void Manager::WaitIdle() { renewals_->Executor.Drain(); }

bool Manager::WaitIdle(std::chrono::milliseconds limit) { return renewals_->Executor.Drain(limit); }

std::shared_ptr<Manager> NewManager(std::shared_ptr<adapter::Storage> storage,
                                    std::shared_ptr<config::Config> cfg,
                                    const platform::env::Env& env, const ManagerOptions& options) {
  // A null config is replaced by the default here, while a null storage has no substitute and
  // makes the constructor throw a Fault.
  if (!cfg) cfg = config::DefaultConfig();
  return std::make_shared<Manager>(std::move(storage), std::move(cfg), env, options);
}

}  // namespace veltra::core::manager
