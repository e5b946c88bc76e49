// The key-value contract through which all of the core's state goes.
//
// Keys are byte strings compared byte for byte (the empty key is an ordinary
// key). Values are opaque (`Value`). Expiries are durations in nanoseconds;
// zero or less means "never expires". Each operation is atomic with respect
// to every other operation on the same store; sequences of operations are
// not.
#ifndef VELTRA_CORE_ADAPTER_STORAGE_H_
#define VELTRA_CORE_ADAPTER_STORAGE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/core/adapter/value.h"

namespace veltra::core::adapter {

using Duration = std::chrono::nanoseconds;

// One operation of a batch handed to `Storage::Apply`.
struct Write {
  // kSet and kDelete act as `Set` and `Delete`; kIndexAdd acts as
  // `IndexAdd(Key, <Payload's text>, Expiration)`: Key is the index key,
  // Payload the member (text) and Expiration the member's expiry;
  // kIndexRemove acts as `IndexRemove(Key, <Payload's text>)`. The two reads
  // act as `Lookup` (kGet) and `GetDelete` (kGetDelete) and put the value
  // they found in `*Into`, a value without content when no live entry was
  // there; their status fails only when the store could not answer.
  enum class Kind { kSet, kDelete, kIndexAdd, kIndexRemove, kGet, kGetDelete };
  Kind Op = Kind::kSet;
  std::string_view Key;
  // For kSet: the value (moved from by Apply) and its expiry; for kIndexAdd:
  // the member and its expiry; for kIndexRemove: the member.
  Value Payload{};
  Duration Expiration{0};
  // For kGet and kGetDelete: where the value read goes (required). It must
  // stay alive until Apply returns (or ApplyAsync's `done` runs); it is set
  // before then.
  Value* Into = nullptr;
  // For kIndexAdd, optional: where the store puts the number of live
  // members the index holds right after this write, 0 when it cannot tell
  // (the default Apply cannot). The same lifetime as `Into`.
  size_t* Members = nullptr;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Removes every entry of this store.
  virtual base::Status Clear() = 0;

  // Removes the entry under `key`, live or expired. A missing key is no error.
  virtual base::Status Delete(std::string_view key) = 0;

  // True when a live (not expired) entry exists under `key`. Never fails: a
  // store that could not answer (a network store that is down) answers
  // false too, so false means "missing, or unknown". Where that difference
  // matters (pruning, a refusal), ask `Lookup` or `TTL`, which tell a
  // missing key (kNotFound, or no value) from a failure.
  virtual bool Exists(std::string_view key) = 0;

  // Sets the expiry of the entry under `key` anew, keeping its value; an
  // entry that has expired but is still held is brought back. Fails with
  // "key not found: <key>" when there is no entry; nothing is created.
  virtual base::Status Expire(std::string_view key, Duration expiration) = 0;

  // The value under `key`. Fails for a missing or expired key.
  virtual base::Result<Value> Get(std::string_view key) = 0;

  // The keys of live entries matching the glob `pattern` ("*" any run of
  // bytes, "?" one byte, "[...]" a byte class, "\" escapes), in no
  // particular order. The pattern follows the rules of GlobMatch
  // (core/adapter/glob.h), which are those Redis applies to SCAN MATCH: a
  // class without a closing "]" runs to the end of the pattern, and "-"
  // before the "]" makes a range that ends at that "]".
  virtual base::Result<std::vector<std::string>> Keys(std::string_view pattern) = 0;

  // Stores `value` under `key`, replacing value and expiry of any entry
  // that is there, live or expired.
  virtual base::Status Set(std::string_view key, Value value, Duration expiration) = 0;

  // The remaining lifetime of the entry under `key`: a positive duration for
  // an expiring entry (rounded to the store's resolution), `kNoExpiry` for a
  // permanent one. Fails with "key not found: <key>" for a missing or
  // expired key.
  virtual base::Result<Duration> TTL(std::string_view key) = 0;

  // Stores `value` under `key` only when a live entry exists there; answers
  // whether it stored. A deletion that happens before this call is never
  // undone by it. Fails when the store could not tell. The default is built
  // from `Lookup` and `Set` and is not atomic; stores override it with an
  // atomic form.
  virtual base::Result<bool> SetIfExists(std::string_view key, Value value, Duration expiration);

  // Applies `writes` in order, each exactly as the operation its kind names
  // would (each one atomic, the batch as a whole not), and answers one
  // status per write in the same order. A failed write does not stop the
  // ones after it. The default calls the operations one by one (so a store
  // without indexes answers a kIndexAdd with IndexAdd's refusal); a store
  // reached over the network sends the whole batch in one round trip, so
  // that reading or ending many keys costs one wait rather than one each.
  [[nodiscard]] virtual std::vector<base::Status> Apply(std::span<Write> writes);

  // The value under `key`, or none when no live entry is there; fails only
  // when the store could not answer (it is unreachable, say), so that a
  // caller can tell "missing" from "unknown". The default calls `Get` and
  // counts a failure of kind kNotFound (see IsMissingKey) as a missing key
  // and passes every other failure on.
  virtual base::Result<std::optional<Value>> Lookup(std::string_view key);

  // The value under `key`, removed in the same atomic step, so that of many
  // callers racing for one key exactly one gets it. No value (nullopt) when
  // there is no live entry; an expired entry still held is removed too.
  // Fails only when the store itself fails. The default is built from Get
  // and Delete and is not atomic; the project's stores override it.
  virtual base::Result<std::optional<Value>> GetDelete(std::string_view key);

  // Sets the expiry of the entry under `key` anew only while it is live and
  // holds the text `expected`; answers whether it did. Atomic: an entry that
  // another writer replaced or deleted is left as it is. The default is
  // built from Get and Expire and is not atomic; the project's stores
  // override it.
  virtual base::Result<bool> ExpireIfHolds(std::string_view key, std::string_view expected,
                                           Duration expiration);

  // Indexes: a key holding a set of text members, each live until an expiry
  // of its own. An index key holds only an index; `Delete`, `Exists`, `Keys`
  // and `Clear` treat it as any other key, while `Get`, `Set`, `Expire` and
  // `TTL` on it have store-specific results. Every operation below is atomic
  // with respect to every other operation on the same key. The index key
  // itself goes when its last member has expired or been removed. Members
  // whose expiry has passed are never answered.

  // Adds `member` live for `expiration` from now (<= 0: until removed), or
  // gives a member already there that new expiry. Removes members that have
  // expired in the same step.
  virtual base::Status IndexAdd(std::string_view key, std::string_view member, Duration expiration);

  // Gives `member` a new expiry only when it is a live member already;
  // answers whether it was. A member removed before this call stays removed.
  virtual base::Result<bool> IndexRenew(std::string_view key, std::string_view member,
                                        Duration expiration);

  // Removes `member`; a missing member or index is no error.
  virtual base::Status IndexRemove(std::string_view key, std::string_view member);

  // The live members, in no particular order; none for a missing key.
  virtual base::Result<std::vector<std::string>> IndexMembers(std::string_view key);

  // Removes the members beyond the `keep` live members that expire last
  // (a member that never expires counts as expiring last; members that
  // expire in the same second in any order) and answers those it removed,
  // in one atomic step. `spare` (when not empty) is never removed and
  // counts among those kept: the member just added, say. The default
  // refuses with "IndexTrim not supported by this store".
  virtual base::Result<std::vector<std::string>> IndexTrim(std::string_view key, size_t keep,
                                                           std::string_view spare);

  // Sets the expiry of the live entry under `key` to `expiration` from now
  // only when that ends it later than its current expiry (<= 0: makes it
  // permanent); an entry that never expires stays so. Answers whether it
  // changed the expiry; a missing key is no error (false). The default is
  // built from TTL and Expire and is not atomic; the project's stores
  // override it.
  virtual base::Result<bool> ExpireIfLater(std::string_view key, Duration expiration);

  // Makes the writes to `key` made so far from the calling thread survive
  // the loss of the server holding them, as far as this store can: a store
  // with replicas waits until one holds them and fails when none does in
  // time. Called after the writes that end a token, so that no revocation
  // is lost to a failover. The default, for stores without replicas, does
  // nothing.
  virtual base::Status Sync(std::string_view key);

  // Sync for the writes to each of `keys` at once; fails with the first
  // failure. The default calls Sync for each key; a store whose keys lie on
  // several servers waits once per server.
  virtual base::Status SyncKeys(std::span<const std::string_view> keys);

  // The answer of `TTL` for an entry that never expires.
  static constexpr Duration kNoExpiry = Duration(-1);
};

// The expiry rule of the project's stores: an entry stored at `nowNanos`
// (Unix nanoseconds) with a positive duration `d` is live through the second
// floor((now + d) / 1s), its last live second. Computed without overflow for
// any clock reading and duration.
int64_t LastLiveSecond(int64_t nowNanos, Duration d);

// Errors of stores. A store reports a missing or expired key with an error
// of kind base::ErrorCode::kNotFound (the definite answer "gone"), a store it
// cannot reach with kUnavailable, a write it has no room for with kFull and
// an operation it does not offer with kNotSupported; callers decide by kind,
// never by text.

// The error "key not found: <key>", with the key verbatim; kind kNotFound.
base::Error KeyNotFound(std::string_view key);

// The error of an operation a store does not offer: "<operation> not
// supported by this store"; kind kNotSupported.
base::Error NotSupported(std::string_view operation);

// Whether `e` is such a refusal: its kind is kNotSupported.
bool IsNotSupported(const base::Error& e);

// Whether `e` says only that the key holds nothing live: its kind is
// kNotFound. A store that could not be asked fails with another kind.
bool IsMissingKey(const base::Error& e);

// The text of a write refused because the store has no room for it (its
// memory budget, or a server's own limit): "storage full".
inline constexpr std::string_view kStorageFull = "storage full";

// The error "storage full"; kind kFull.
base::Error StorageFull();

}  // namespace veltra::core::adapter

#endif  // VELTRA_CORE_ADAPTER_STORAGE_H_
