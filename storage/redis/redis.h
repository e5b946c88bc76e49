// A `Storage` on a Redis server, for several service instances that share
// their login state.
//
// Keys are written exactly as given. Values are text; a value of any other
// kind is refused with "unsupported value kind: <kind>". Every command is
// sent with binary-safe arguments, so keys and values may hold any bytes.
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
// Scope. `Keys` and `Clear` see only the keys matching `Options::scope`
// (default "veltra:*", every key the core writes): `Clear` deletes them with
// SCAN + UNLINK, never FLUSHDB, so other data in the same database survives.
//
// Connections. A pool of at most `pool_size` connections serves every
// thread. A new connection authenticates with the password (when one is
// set) and selects the database. A connection that fails is closed, together
// with the idle ones (they lead to the same server); the next operation
// connects afresh, so the store recovers by itself once the server is back.
// While the server cannot be reached or does not answer in time, every
// operation fails with "storage unavailable: <cause>" (`Exists` answers
// false). The password never appears in an error text. A write that Redis
// refuses for want of memory (its `maxmemory`) fails with "storage full",
// as one beyond the in-memory store's budget does.
#ifndef VELTRA_STORAGE_REDIS_REDIS_H_
#define VELTRA_STORAGE_REDIS_REDIS_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/core/adapter/storage.h"
#include "veltra/platform/clock/clock.h"

namespace veltra::storage::redis {

struct Options {
  // The server's address: a host name or IP address, and a TCP port.
  std::string host = "127.0.0.1";
  int port = 6379;

  // Sent with AUTH on every new connection when set.
  std::optional<std::string> password;

  // The logical database (SELECT) of every connection.
  int db = 0;

  // Limits for opening a connection and for each command's round trip.
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds command_timeout{1000};

  // The most connections open at once; callers beyond it wait for a free
  // one (at most connect_timeout + command_timeout).
  size_t pool_size = 8;

  // The glob of the keys that belong to this store, for `Keys` and `Clear`.
  std::string scope = "veltra:*";

  // The clock that absolute expiry instants are computed from; the system
  // clock when null.
  std::shared_ptr<platform::clock::Clock> clock;
};

class Pool;

class Storage final : public core::adapter::Storage {
 public:
  using Duration = core::adapter::Duration;
  using Value = core::adapter::Value;

  // Opens no connection yet; `NewStorage` also checks that the server
  // answers.
  explicit Storage(const Options& options);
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
  // The keys matching both `pattern` and the scope (SCAN MATCH).
  base::Result<std::vector<std::string>> Keys(std::string_view pattern) override;
  base::Status Set(std::string_view key, Value value, Duration expiration) override;
  base::Result<Duration> TTL(std::string_view key) override;
  // Atomic: one SET ... XX.
  base::Result<bool> SetIfExists(std::string_view key, Value value, Duration expiration) override;

  // The absolute expiry, in Unix milliseconds, that `Set` and `Expire` send
  // for a positive duration `d` at clock reading `now_nanos`:
  // (floor((now + d) / 1s) + 1) * 1000, never below 1.
  static int64_t ExpiryMillis(int64_t now_nanos, Duration d);

 private:
  base::Result<bool> Put(std::string_view key, const Value& value, Duration expiration,
                         bool only_if_exists);
  int64_t NowNanos() const { return clock_->NowNanos(); }

  friend base::Result<std::shared_ptr<core::adapter::Storage>> NewStorage(const Options&);

  const std::string scope_;
  const std::shared_ptr<platform::clock::Clock> clock_;
  const std::unique_ptr<Pool> pool_;
};

// Makes a store and opens its first connection, so that a wrong address,
// password or database shows at once: fails with "storage unavailable:
// <cause>" when the server cannot be reached or refuses the login, and with
// "invalid redis options: <what>" for options that cannot work.
base::Result<std::shared_ptr<core::adapter::Storage>> NewStorage(const Options& options);

}  // namespace veltra::storage::redis

#endif  // VELTRA_STORAGE_REDIS_REDIS_H_
