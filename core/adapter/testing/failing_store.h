// A store double for tests: wraps a real store, counts the calls of every
// operation, makes chosen operations fail on chosen keys, and passes
// everything else through.
#ifndef VELTRA_CORE_ADAPTER_TESTING_FAILING_STORE_H_
#define VELTRA_CORE_ADAPTER_TESTING_FAILING_STORE_H_

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/base/mutex.h"
#include "veltra/core/adapter/storage.h"
#include "veltra/core/adapter/testing/forwarding_store.h"

namespace veltra::core::adapter::testing {

class FailingStore final : public ForwardingStore {
 public:
  using Duration = core::adapter::Duration;
  using Value = core::adapter::Value;

  // The operations, numbered from 0; a new one goes last and kOps follows it.
  // GetDelete counts and fails as kDelete (it removes the key).
  enum class Op {
    kClear,
    kDelete,
    kExists,
    kExpire,
    kGet,
    kKeys,
    kSet,
    kTTL,
    kSetIfExists,
    kExpireIfHolds,
    kIndexAdd,
    kIndexRenew,
    kIndexRemove,
    kIndexMembers,
    kLookup,
    kApply,  // counted only: each write of a batch goes through its single operation
    kIndexTrim,
    kExpireIfLater,
  };
  static constexpr size_t kOps = static_cast<size_t>(Op::kExpireIfLater) + 1;

  explicit FailingStore(std::shared_ptr<core::adapter::Storage> inner);

  // From now on, `op` on a key that starts with `keyPrefix` (every key when
  // empty; Clear and Keys match any prefix) fails with `error`, which is
  // returned as it is (the very value, so callers can check its identity).
  // Exists cannot fail: it answers false instead. Later rules are checked
  // first.
  void FailOn(Op op, std::string_view keyPrefix, base::Error error);

  // Removes every rule; the second form those for `op` only.
  void Heal();
  void Heal(Op op);

  // How often `op` was called, failed or not; how often any operation was.
  size_t Calls(Op op) const;
  size_t Calls() const;

  // Sets every count to zero.
  void ResetCalls();

  // Runs `hook` at the start of every SetIfExists, before any rule applies.
  // Set it before the store is shared with other threads.
  void OnSetIfExists(std::function<void()> hook) { onSetIfExists_ = std::move(hook); }

  // Inner() is the wrapped store, for looking at the state without the
  // rules. Operations not listed below (Sync) are passed through unchecked.

  base::Status Clear() override;
  base::Status Delete(std::string_view key) override;
  bool Exists(std::string_view key) override;
  base::Status Expire(std::string_view key, Duration expiration) override;
  base::Result<Value> Get(std::string_view key) override;
  base::Result<std::vector<std::string>> Keys(std::string_view pattern) override;
  base::Status Set(std::string_view key, Value value, Duration expiration) override;
  base::Result<Duration> TTL(std::string_view key) override;
  base::Result<bool> SetIfExists(std::string_view key, Value value, Duration expiration) override;
  base::Result<std::optional<Value>> GetDelete(std::string_view key) override;
  base::Result<bool> ExpireIfHolds(std::string_view key, std::string_view expected,
                                   Duration expiration) override;
  base::Status IndexAdd(std::string_view key, std::string_view member,
                        Duration expiration) override;
  base::Result<bool> IndexRenew(std::string_view key, std::string_view member,
                                Duration expiration) override;
  base::Status IndexRemove(std::string_view key, std::string_view member) override;
  base::Result<std::vector<std::string>> IndexMembers(std::string_view key) override;
  base::Result<std::vector<std::string>> IndexTrim(std::string_view key, size_t keep,
                                                   std::string_view spare) override;
  base::Result<bool> ExpireIfLater(std::string_view key, Duration expiration) override;
  base::Result<std::optional<Value>> Lookup(std::string_view key) override;
  std::vector<base::Status> Apply(std::span<Write> writes) override;

 private:
  struct Rule {
    Op Operation;
    std::string Prefix;
    base::Error Error;
  };

  // Counts the call and gives the error of the first matching rule.
  std::optional<base::Error> check(Op op, std::string_view key);

  std::function<void()> onSetIfExists_;
  mutable base::Mutex mu_;
  std::vector<Rule> rules_ VELTRA_GUARDED_BY(mu_);
  std::array<size_t, kOps> calls_ VELTRA_GUARDED_BY(mu_){};
};

}  // namespace veltra::core::adapter::testing

#endif  // VELTRA_CORE_ADAPTER_TESTING_FAILING_STORE_H_
