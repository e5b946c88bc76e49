/*
 * Puts a key prefix in front of a cluster store. A call that takes a key builds the server's name
 * for it, hands that to the inner store and returns the answer; on the way back `Keys` strips the
 * prefix, and not-found errors of Get, Expire and TTL name the caller's key. Values, index members
 * and expirations pass as given. The inner store must be opened with `UnprefixedOptions`, which
 * moves the prefix into the scope.
 */
#include "veltra/storage/redis/internal/prefixed_cluster.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "veltra/storage/redis/internal/key_prefix.h"

namespace veltra::storage::redis::internal {
namespace {

using core::adapter::Duration;
using core::adapter::Value;
using core::adapter::Write;

class Prefixed final : public Cluster {
 public:
  // `prefixGlob_` is built from the member, as the parameter has been moved from by then; this
  // needs `prefix_` declared before it.
  Prefixed(std::shared_ptr<Cluster> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), prefixGlob_(EscapeGlob(prefix_)) {}

  base::Status Clear() override { return inner_->Clear(); }
  base::Status Delete(std::string_view key) override {
    // The temporary ServerKey lives to the end of the full expression, so its view holds for the
    // whole call but no longer.
    return inner_->Delete(serverKey(key).View());
  }
  bool Exists(std::string_view key) override { return inner_->Exists(serverKey(key).View()); }
  base::Status Expire(std::string_view key, Duration expiration) override {
    return named(inner_->Expire(serverKey(key).View(), expiration), key);
  }
  base::Result<Value> Get(std::string_view key) override {
    return named(inner_->Get(serverKey(key).View()), key);
  }
  base::Result<std::vector<std::string>> Keys(std::string_view pattern) override {
    // The prefix is escaped and the caller's pattern is not: prefix "a*:" with "user:*" asks for
    // "a\*:user:*", where only the last star is a wildcard.
    auto keys = inner_->Keys(prefixGlob_ + std::string(pattern));
    if (!keys) return keys;
    std::vector<std::string> out;
    out.reserve(keys->size());
    for (std::string& k : *keys) {
      // Guards the erase below, which cuts by length alone and would maim a name that lacks the
      // prefix.
      if (!k.starts_with(prefix_)) continue;
      k.erase(0, prefix_.size());
      out.push_back(std::move(k));
    }
    return out;
  }
  base::Status Set(std::string_view key, Value value, Duration expiration) override {
    return inner_->Set(serverKey(key).View(), std::move(value), expiration);
  }
  base::Result<Duration> TTL(std::string_view key) override {
    return named(inner_->TTL(serverKey(key).View()), key);
  }
  base::Result<bool> SetIfExists(std::string_view key, Value value, Duration expiration) override {
    return inner_->SetIfExists(serverKey(key).View(), std::move(value), expiration);
  }
  std::vector<base::Status> Apply(std::span<Write> writes) override {
    std::vector<std::string> keys;
    // `keys` owns the names the renamed writes refer to, so it must outlive the call. The payloads
    // are moved out of the caller's writes; the order is kept, so that statuses can be matched by
    // position.
    std::vector<Write> moved = rename(writes, keys, true);
    return inner_->Apply(moved);
  }
  base::Result<std::optional<Value>> Lookup(std::string_view key) override {
    return inner_->Lookup(serverKey(key).View());
  }
  base::Result<std::optional<Value>> GetDelete(std::string_view key) override {
    return inner_->GetDelete(serverKey(key).View());
  }
  base::Result<bool> ExpireIfHolds(std::string_view key, std::string_view expected,
                                   Duration expiration) override {
    return inner_->ExpireIfHolds(serverKey(key).View(), expected, expiration);
  }
  base::Status IndexAdd(std::string_view key, std::string_view member,
                        Duration expiration) override {
    return inner_->IndexAdd(serverKey(key).View(), member, expiration);
  }
  base::Result<bool> IndexRenew(std::string_view key, std::string_view member,
                                Duration expiration) override {
    return inner_->IndexRenew(serverKey(key).View(), member, expiration);
  }
  base::Status IndexRemove(std::string_view key, std::string_view member) override {
    return inner_->IndexRemove(serverKey(key).View(), member);
  }
  base::Result<std::vector<std::string>> IndexMembers(std::string_view key) override {
    // Members are stored without the prefix, so there is nothing to strip from the result.
    return inner_->IndexMembers(serverKey(key).View());
  }
  base::Result<std::vector<std::string>> IndexTrim(std::string_view key, size_t keep,
                                                   std::string_view spare) override {
    return inner_->IndexTrim(serverKey(key).View(), keep, spare);
  }
  base::Result<bool> ExpireIfLater(std::string_view key, Duration expiration) override {
    return inner_->ExpireIfLater(serverKey(key).View(), expiration);
  }
  base::Status Sync(std::string_view key) override { return inner_->Sync(serverKey(key).View()); }
  base::Status SyncKeys(std::span<const std::string_view> keys) override {
    std::vector<std::string> named;
    named.reserve(keys.size());
    for (std::string_view k : keys) named.emplace_back(prefix_).append(k);
    // Taken once all names are in place; views taken inside the loop would depend on `named` not
    // reallocating.
    const std::vector<std::string_view> views(named.begin(), named.end());
    return inner_->SyncKeys(views);
  }

  // The asynchronous forms copy their keys before they return.
  void LookupAsync(std::string_view key, Done<base::Result<std::optional<Value>>> done) override {
    // The server's name is destroyed on return, perhaps before `done` runs, so this relies on the
    // inner store having copied it.
    inner_->LookupAsync(serverKey(key).View(), std::move(done));
  }
  void DeleteAsync(std::string_view key, Done<base::Status> done) override {
    inner_->DeleteAsync(serverKey(key).View(), std::move(done));
  }
  void ExistsAsync(std::string_view key, Done<bool> done) override {
    inner_->ExistsAsync(serverKey(key).View(), std::move(done));
  }
  void ApplyAsync(std::span<const Write> writes, Done<std::vector<base::Status>> done) override {
    std::vector<std::string> keys;
    std::vector<Write> copied = rename(writes, keys, false);
    inner_->ApplyAsync(copied, std::move(done));
  }
  void IndexRemoveAsync(std::string_view key, std::string_view member,
                        Done<base::Status> done) override {
    inner_->IndexRemoveAsync(serverKey(key).View(), member, std::move(done));
  }
  void PingAsync(Done<base::Status> done) override { inner_->PingAsync(std::move(done)); }

 private:
  // Built directly in the caller's place: ServerKey cannot be copied, as its view may point into
  // its own buffer.
  ServerKey serverKey(std::string_view key) const { return ServerKey(prefix_, key); }

  // `r` with a "key not found" naming the caller's `key` rather than the
  // server's name of it.
  template <typename R>
  R named(R r, std::string_view key) const {
    if (!r && r.error().Code() == base::ErrorCode::kNotFound) {
      return base::Fail(core::adapter::KeyNotFound(key));
    }
    return r;
  }

  // `writes` under the server's names, held in `keys`; the values moved
  // (for Apply, which may move from them) or copied.
  template <typename W>
  std::vector<Write> rename(std::span<W> writes, std::vector<std::string>& keys, bool move) const {
    // Needed for correctness, not just speed: each write refers to a string in `keys`, and a
    // reallocation would move short strings together with their bytes. The size is enough because
    // callers pass `keys` empty.
    keys.reserve(writes.size());
    std::vector<Write> out;
    out.reserve(writes.size());
    for (W& w : writes) {
      keys.emplace_back(prefix_).append(w.Key);
      Write renamed{w.Op, keys.back(), Value(), w.Expiration, w.Into, w.Members};
      // Const writes cannot be moved from, so they are copied whatever `move` says.
      if constexpr (std::is_const_v<W>) {
        renamed.Payload = w.Payload;
      } else {
        renamed.Payload = move ? std::move(w.Payload) : w.Payload;
      }
      out.push_back(std::move(renamed));
    }
    return out;
  }

  const std::shared_ptr<Cluster> inner_;
  const std::string prefix_;
  const std::string prefixGlob_;
};

}  // namespace

ClusterOptions UnprefixedOptions(const ClusterOptions& options) {
  ClusterOptions inner = options;
  // The scope is a pattern, hence the escaping: prefix "a*:" and scope "veltra:*" give
  // "a\*:veltra:*". Clearing the prefix below keeps keys from getting it twice.
  inner.Node.Scope = EscapeGlob(options.Node.KeyPrefix) + options.Node.Scope;
  inner.Node.KeyPrefix.clear();
  return inner;
}

// An empty prefix works too: names stay as they are and `Keys` strips nothing.
std::shared_ptr<Cluster> PrefixedCluster(std::shared_ptr<Cluster> inner, std::string prefix) {
  return std::make_shared<Prefixed>(std::move(inner), std::move(prefix));
}

}  // namespace veltra::storage::redis::internal
