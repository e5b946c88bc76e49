// A `Storage` on a Redis server, for several service instances that share
// their login state.
//
// Keys are written exactly as given, after `Options::KeyPrefix`. Values are
// text; a value of any other kind is refused with "unsupported value kind:
// <kind>". Every command is sent with binary-safe arguments, so keys and
// values may hold any bytes.
//
// Expiry. The in-memory store keeps an entry live until the end of the
// Unix second floor(now + d). This store asks Redis for the same instant:
// `Set` and `Expire` with d > 0 send the absolute expiry
// (floor((now + d) / 1s) + 1) * 1000 ms (SET ... PXAT, PEXPIREAT), with
// "now" read from `Options::clock`. What remains different:
//   - Redis decides with its own clock, in milliseconds; a client clock that
//     runs ahead of or behind the server's moves the end of life by the skew.
//   - Redis removes an expired key at once, so `Get` of an expired key fails
//     with "key not found: <key>" (there is no "key expired" state), and
//     `Expire` cannot bring an expired key back.
//   - `TTL` answers in whole milliseconds (at least 1 ms while the key lives).
//
// Scope. `Keys` and `Clear` see only the keys matching `Options::Scope`
// (default "veltra:*", every key the core writes): `Clear` deletes them with
// SCAN + UNLINK, never FLUSHDB, so other data in the same database survives.
//
// Connections. The store keeps `Options::Connections` connections, each
// served by an I/O thread of its own. Commands of concurrent callers share
// them: whatever is queued on a connection while its previous write is on
// the way, or its replies are still to come, goes out in the next single
// write, and replies are matched to callers in order. Operations submitted from one thread always
// go to the same connection, so they are sent, executed and answered in the order of submission. A
// new connection authenticates (AUTH with `User` and `password`, or the password alone) and selects
// the database before any queued command. A connection that fails fails the operations sent on it
// with "storage unavailable: <cause>"; the operations not yet sent wait for
// a fresh connection, which is made at once and then, while the server
// stays unreachable, at growing intervals (at most `MaxReconnectDelay`). So
// the store recovers by itself once the server is back.
//
// Long reads. A store of its own (not a cluster's) has one connection more
// for reads of many keys: `IndexMembers`, and an `Apply` of kBulkReads
// kGets or more (nothing else), whose MGETs it sends one after the other.
// Their long replies so never hold up the other callers' commands; such a
// read may pass an asynchronous write of the same thread still unanswered.
//
// Deadlines. Every operation is answered within `CommandTimeout` of its
// submission (plus a few milliseconds of scheduling): when the time passes
// before the reply, it fails with "storage unavailable: command timed out"
// and the late reply, if one comes, is read and dropped. A connection on
// which nothing has been answered for four command timeouts is closed and
// made afresh. While the server cannot be reached or does not answer in
// time, every operation fails with "storage unavailable: <cause>" (`Exists`
// answers false). The password never appears in an error text. A write
// that Redis refuses for want of memory (its `maxmemory`) fails with
// "storage full", as one beyond the in-memory store's budget does.
//
// Synchronous and asynchronous use. The `core::adapter::Storage` operations
// block the calling thread until the answer (bounded by the deadline). The
// `...Async` forms return at once and call `done` exactly once with the
// answer: on the connection's I/O thread when the answer comes from the
// connection (reply, deadline, connection failure, store destroyed), or on
// the calling thread before the call returns when the answer is known at
// once (unsupported value kind, too many pending operations, a batch with
// nothing to send). No lock of the store is held while `done` runs. `done`
// must be cheap and must not block (it holds up every other reply of its
// connection), must not throw,
// and must not call a synchronous operation of this or any other Redis
// store (such a call fails at once with "storage unavailable: synchronous
// call on a redis i/o thread" rather than deadlock); it may start further
// asynchronous operations. The store must not be destroyed from a `done`.
#ifndef VELTRA_STORAGE_REDIS_REDIS_H_
#define VELTRA_STORAGE_REDIS_REDIS_H_

#include <atomic>
#include <chrono>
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
#include "veltra/core/adapter/async_storage.h"
#include "veltra/core/adapter/storage.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/metrics/metrics.h"

namespace veltra::storage::redis {

// TLS to the server (OpenSSL). The server's certificate is verified against
// `CaFile` and must name `ServerName`.
struct TlsOptions {
  bool Enable = false;
  // PEM file of the certificate authorities to trust; empty: the system's
  // default trust store.
  std::string CaFile;
  // PEM files of a client certificate (chain) and its private key, for
  // servers that ask for one; both or neither.
  std::string CertFile;
  std::string KeyFile;
  // The name the server's certificate must carry (DNS name or IP address),
  // also sent as SNI when it is a name; empty: `Options::Host`.
  std::string ServerName;
  // Verification of the server's certificate. Turn it off only for tests
  // against a throw-away server.
  bool Verify = true;
};

struct Options {
  // The server's address: a host name or IP address, and a TCP port.
  std::string Host = "127.0.0.1";
  int Port = 6379;

  // The ACL user (Redis 6+): sent as AUTH <User> <password> when set; needs
  // `password`.
  std::optional<std::string> User;

  // Sent with AUTH on every new connection when set.
  std::optional<std::string> Password;

  // The logical database (SELECT) of every connection.
  int Db = 0;

  // Sent with CLIENT SETNAME on every new connection when not empty, so
  // that CLIENT LIST shows who holds it (no spaces; a name or a command the
  // server refuses leaves the connection unnamed, not failed).
  std::string ClientName;

  // Limits for opening a connection (connect, TLS handshake, AUTH and
  // SELECT) and for each operation, from its submission to its answer.
  std::chrono::milliseconds ConnectTimeout{1000};
  std::chrono::milliseconds CommandTimeout{1000};

  // The number of connections (1 to 64), each with its own I/O thread (a
  // cluster store has that many I/O threads for all its masters; cluster.h).
  size_t Connections = 2;

  // The most operations queued or waiting for their reply on one
  // connection; beyond it an operation fails at once with "storage
  // unavailable: too many pending operations".
  size_t MaxPending = 16384;

  // The longest wait between two attempts to reconnect to an unreachable
  // server (the waits start at 10 ms and double); never more than half the
  // command timeout, so that an operation submitted during the wait still
  // sees the next attempt.
  std::chrono::milliseconds MaxReconnectDelay{500};

  TlsOptions Tls;

  // Whether the index entry of a login's batch goes by the index script
  // (one EVALSHA) rather than as plain commands in a transaction, which
  // take the server about half the time and need Redis 7. The store
  // switches to the script by itself when a server refuses the plain form.
  bool IndexByScript = false;

  // The glob of the keys that belong to this store, for `Keys` and `Clear`,
  // in the core's key names (without `KeyPrefix`).
  std::string Scope = "veltra:*";

  // Put before every key on the server, so that several applications can
  // share one server or cluster (e.g. "shop:" makes "veltra:token:<t>"
  // "shop:veltra:token:<t>"). Callers still name keys without it: `Keys`
  // answers and error texts show the core's names, and `Keys` and `Clear`
  // see only keys under this store's prefix. Empty (the default) keeps the
  // core's names as they are. It may not hold "{" or "}", so that on a
  // cluster every key keeps the slot of its own hash tag, if it has one.
  std::string KeyPrefix;

  // The clock that absolute expiry instants are computed from; the system
  // clock when null.
  std::shared_ptr<platform::clock::Clock> Clock;

  // Where the store counts its commands, failures by kind, round trips and
  // reconnections (and a cluster its redirections and slot-map readings):
  // the series are listed in internal/store_metrics.h. Nothing is counted
  // when null.
  std::shared_ptr<platform::metrics::Registry> Metrics;
};

namespace internal {
class NodeSender;
class Sender;
}  // namespace internal

class Storage final : public core::adapter::Storage, public core::adapter::AsyncStorage {
 public:
  using Duration = core::adapter::Duration;
  using Value = core::adapter::Value;
  using Write = core::adapter::Write;
  // The callback of an asynchronous operation; see the file comment.
  template <typename T>
  using Callback = std::move_only_function<void(T)>;

  // Starts the I/O threads and begins to connect. Use `NewStorage`, which
  // checks the options and that the server answers.
  explicit Storage(const Options& options);
  // The same operations, their commands sent through `sender` (which must
  // outlive the store) rather than to a server of their own: how the
  // cluster store reuses them. `options.Host`, `Port`, `Db` and the
  // connection settings are not used.
  Storage(const Options& options, internal::Sender& sender);
  // Fails every operation not yet answered with "storage unavailable: store
  // closed", closes the connections and joins the I/O threads.
  ~Storage() override;

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Deletes every key matching the scope.
  base::Status Clear() override;
  base::Status Delete(std::string_view key) override;
  bool Exists(std::string_view key) override;
  // d <= 0 removes the expiry (PERSIST); d > 0 sets it (PEXPIREAT). Fails
  // with "key not found: <key>" when the key does not exist.
  base::Status Expire(std::string_view key, Duration expiration) override;
  // Fails with "key not found: <key>" for a missing (or expired) key.
  base::Result<Value> Get(std::string_view key) override;
  // One GET: none for a nil reply; fails only when the server could not be
  // reached, did not answer in time, or answered an error.
  base::Result<std::optional<Value>> Lookup(std::string_view key) override;
  void LookupAsync(std::string_view key,
                   Callback<base::Result<std::optional<Value>>> done) override;
  // The keys matching both `pattern` and the scope (SCAN MATCH).
  base::Result<std::vector<std::string>> Keys(std::string_view pattern) override;
  base::Status Set(std::string_view key, Value value, Duration expiration) override;
  base::Result<Duration> TTL(std::string_view key) override;
  // Atomic: one SET ... XX.
  base::Result<bool> SetIfExists(std::string_view key, Value value, Duration expiration) override;
  // The whole batch goes out in one write, in order, on one connection. A
  // kIndexAdd runs the index script by EVALSHA; should the server have lost
  // the script, that member is added by EVAL after the rest of the batch.
  // A kIndexAdd tells the index's member count; the reads are GET and
  // GETDEL, kIndexRemove ZREM. On one server (not over a cluster's
  // sender) consecutive kGets go as MGETs of up to 256 keys; a key that
  // holds no string then reads as none, where GET would fail. ApplyAsync
  // fills the reads' values and the counts in too, before `done` runs.
  [[nodiscard]] std::vector<base::Status> Apply(std::span<Write> writes) override;

  // Succeeds when the server answers PING within the command timeout
  // (for health checks).
  [[nodiscard]] base::Status Ping();

  // The asynchronous forms: the same commands, answers and error texts as
  // the synchronous operations of the same name. Keys and values are copied
  // before the call returns.
  void GetAsync(std::string_view key, Callback<base::Result<Value>> done);
  void SetAsync(std::string_view key, const Value& value, Duration expiration,
                Callback<base::Status> done);
  void DeleteAsync(std::string_view key, Callback<base::Status> done) override;
  void ExistsAsync(std::string_view key, Callback<bool> done) override;
  void ExpireAsync(std::string_view key, Duration expiration, Callback<base::Status> done);
  void ApplyAsync(std::span<const Write> writes, Callback<std::vector<base::Status>> done) override;
  void PingAsync(Callback<base::Status> done);

  // GETDEL.
  base::Result<std::optional<Value>> GetDelete(std::string_view key) override;
  // One Lua script: GET, compared, then PEXPIREAT (or PERSIST).
  base::Result<bool> ExpireIfHolds(std::string_view key, std::string_view expected,
                                   Duration expiration) override;

  // An index is a sorted set scored by each member's last live Unix second
  // (from `Options::clock`; "inf" for a member that never expires). Adding
  // and renewing run one Lua script that also drops expired members
  // (ZREMRANGEBYSCORE) and sets the key to expire with its last member (a
  // key's expiry can move back when its last member's does, so plain
  // commands with PEXPIREAT GT would not do).
  base::Status IndexAdd(std::string_view key, std::string_view member,
                        Duration expiration) override;
  base::Result<bool> IndexRenew(std::string_view key, std::string_view member,
                                Duration expiration) override;
  // ZREM.
  base::Status IndexRemove(std::string_view key, std::string_view member) override;
  void IndexRemoveAsync(std::string_view key, std::string_view member,
                        Callback<base::Status> done) override;
  // ZRANGEBYSCORE from the current second.
  base::Result<std::vector<std::string>> IndexMembers(std::string_view key) override;
  // One Lua script: drops the expired members, then ZRANGE and
  // ZREMRANGEBYRANK of those beyond `keep`.
  base::Result<std::vector<std::string>> IndexTrim(std::string_view key, size_t keep,
                                                   std::string_view spare) override;
  // One Lua script: PTTL, compared, then PEXPIREAT (or PERSIST).
  base::Result<bool> ExpireIfLater(std::string_view key, Duration expiration) override;

  // The absolute expiry, in Unix milliseconds, that `Set` and `Expire` send
  // for a positive duration `d` at clock reading `nowNanos`:
  // (floor((now + d) / 1s) + 1) * 1000, never below 1.
  static int64_t ExpiryMillis(int64_t nowNanos, Duration d);

  // The fewest reads of a batch (kGets only) that go on the connection of
  // long reads.
  static constexpr size_t kBulkReads = 64;

 private:
  base::Result<bool> putMember(std::string_view key, std::string_view member, Duration expiration,
                               bool onlyIfPresent);
  int64_t nowNanos() const { return clock_->NowNanos(); }
  // The SHA1 of the index script for a batch: loaded with SCRIPT LOAD by the
  // first batch that holds a kIndexAdd, then kept. Empty when `writes` holds
  // none or the load failed (the batch then sends the script's text).
  std::string indexScriptSha(std::span<const Write> writes);
  void forgetIndexScript();

  friend base::Result<std::shared_ptr<Storage>> Open(const Options&);

  const std::string scope_;
  // `Options::KeyPrefix`, as it is and glob-escaped.
  const std::string prefix_;
  const std::string prefixGlob_;
  const std::shared_ptr<platform::clock::Clock> clock_;
  // Whether a login's index entry goes as plain commands (Redis 7 and
  // later) rather than by the index script.
  std::atomic<bool> plainIndex_;
  base::Mutex indexShaMu_;
  std::string indexSha_ VELTRA_GUARDED_BY(indexShaMu_);
  internal::Sender* sender_;
  // A store of its own reads whole indexes and batches of kBulkReads reads
  // or more on a connection of their own (null over a given sender), so
  // that reading and parsing their long replies never holds up the
  // commands of other callers.
  const std::unique_ptr<internal::NodeSender> bulk_;
  // The server of a store of its own (null over a given sender). Last, so
  // that it ends (answering what is pending) before the rest.
  const std::unique_ptr<internal::NodeSender> own_;
};

// Makes a store and opens its connections, so that a wrong address,
// password, database or certificate shows at once: fails with "storage
// unavailable: <cause>" when the server cannot be reached or refuses the
// login, and with "invalid redis options: <what>" for options that cannot
// work (TLS files that cannot be read included).
base::Result<std::shared_ptr<core::adapter::Storage>> NewStorage(const Options& options);

// The same, typed for the asynchronous forms.
base::Result<std::shared_ptr<Storage>> Open(const Options& options);

}  // namespace veltra::storage::redis

#endif  // VELTRA_STORAGE_REDIS_REDIS_H_
