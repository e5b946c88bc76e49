// Store wrappers for tests, in the manner of an environment wrapper: a
// double derives from one and overrides only the operations it changes.
//
//   - `BasicForwardingStore` forwards the operations every store must
//     implement and leaves the others to `Storage`'s defaults, as a store
//     written against the bare contract would: tests of those defaults use
//     it.
//   - `ForwardingStore` forwards every operation, so a double that changes
//     one behaves as the wrapped store in all the others, and an operation
//     added to the contract later reaches the wrapped store without a change
//     to each double.
#ifndef VELTRA_CORE_ADAPTER_TESTING_FORWARDING_STORE_H_
#define VELTRA_CORE_ADAPTER_TESTING_FORWARDING_STORE_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/core/adapter/storage.h"

namespace veltra::core::adapter::testing {

class BasicForwardingStore : public Storage {
 public:
  explicit BasicForwardingStore(std::shared_ptr<Storage> inner) : inner_(std::move(inner)) {}

  // The wrapped store.
  Storage& Inner() const { return *inner_; }

  base::Status Clear() override { return inner_->Clear(); }
  base::Status Delete(std::string_view key) override { return inner_->Delete(key); }
  bool Exists(std::string_view key) override { return inner_->Exists(key); }
  base::Status Expire(std::string_view key, Duration expiration) override {
    return inner_->Expire(key, expiration);
  }
  base::Result<Value> Get(std::string_view key) override { return inner_->Get(key); }
  base::Result<std::vector<std::string>> Keys(std::string_view pattern) override {
    return inner_->Keys(pattern);
  }
  base::Status Set(std::string_view key, Value value, Duration expiration) override {
    return inner_->Set(key, std::move(value), expiration);
  }
  base::Result<Duration> TTL(std::string_view key) override { return inner_->TTL(key); }

 protected:
  const std::shared_ptr<Storage> inner_;
};

class ForwardingStore : public BasicForwardingStore {
 public:
  using BasicForwardingStore::BasicForwardingStore;

  base::Result<bool> SetIfExists(std::string_view key, Value value, Duration expiration) override {
    return inner_->SetIfExists(key, std::move(value), expiration);
  }
  std::vector<base::Status> Apply(std::span<Write> writes) override {
    return inner_->Apply(writes);
  }
  base::Result<std::optional<Value>> Lookup(std::string_view key) override {
    return inner_->Lookup(key);
  }
  base::Result<std::optional<Value>> GetDelete(std::string_view key) override {
    return inner_->GetDelete(key);
  }
  base::Result<bool> ExpireIfHolds(std::string_view key, std::string_view expected,
                                   Duration expiration) override {
    return inner_->ExpireIfHolds(key, expected, expiration);
  }
  base::Status IndexAdd(std::string_view key, std::string_view member,
                        Duration expiration) override {
    return inner_->IndexAdd(key, member, expiration);
  }
  base::Result<bool> IndexRenew(std::string_view key, std::string_view member,
                                Duration expiration) override {
    return inner_->IndexRenew(key, member, expiration);
  }
  base::Status IndexRemove(std::string_view key, std::string_view member) override {
    return inner_->IndexRemove(key, member);
  }
  base::Result<std::vector<std::string>> IndexMembers(std::string_view key) override {
    return inner_->IndexMembers(key);
  }
  base::Result<std::vector<std::string>> IndexTrim(std::string_view key, size_t keep,
                                                   std::string_view spare) override {
    return inner_->IndexTrim(key, keep, spare);
  }
  base::Result<bool> ExpireIfLater(std::string_view key, Duration expiration) override {
    return inner_->ExpireIfLater(key, expiration);
  }
  base::Status Sync(std::string_view key) override { return inner_->Sync(key); }
  base::Status SyncKeys(std::span<const std::string_view> keys) override {
    return inner_->SyncKeys(keys);
  }
};

}  // namespace veltra::core::adapter::testing

#endif  // VELTRA_CORE_ADAPTER_TESTING_FORWARDING_STORE_H_
