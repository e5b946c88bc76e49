#include "veltra/storage/redis/redis.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "veltra/core/adapter/glob.h"
#include "veltra/storage/redis/pool.h"

namespace veltra::storage::redis {
namespace {

constexpr size_t kScanCount = 1000;

// Decimal text of an integer in a caller-owned buffer.
struct Decimal {
  explicit Decimal(int64_t v) { size = std::to_chars(buf, buf + sizeof buf, v).ptr - buf; }
  std::string_view view() const { return {buf, size}; }
  char buf[24];
  size_t size;
};

// An error reply as an error. Redis refuses a write for lack of memory
// ("OOM command not allowed when used memory > 'maxmemory'") the way the
// in-memory store refuses one beyond its budget: "storage full".
base::Error ServerError(const redisReply& r) {
  const std::string text = ReplyText(r);
  if (text.starts_with("OOM ")) return core::adapter::StorageFull();
  return base::Error("redis error: " + text);
}

base::Error Unexpected(std::string_view command, const redisReply& r) {
  return base::Error("redis error: unexpected " + ReplyText(r) + " to " + std::string(command));
}

}  // namespace

int64_t Storage::ExpiryMillis(int64_t now_nanos, Duration d) {
  // The entry is live through its last second and gone from the next one on.
  return std::max<int64_t>((core::adapter::LastLiveSecond(now_nanos, d) + 1) * 1000, 1);
}

Storage::Storage(const Options& options)
    : scope_(options.scope),
      clock_(options.clock ? options.clock : platform::clock::SystemClock()),
      pool_(std::make_unique<Pool>(options)) {}

Storage::~Storage() = default;

namespace {

// Runs one command on a leased connection. Error replies become errors.
base::Result<Reply> Run(Pool::Lease& lease, std::span<const std::string_view> args) {
  auto reply = lease.Command(args);
  if (!reply) return base::Fail(reply.error());
  if ((*reply)->type == REDIS_REPLY_ERROR) return base::Fail(ServerError(**reply));
  return reply;
}

// Runs one command on a pooled connection.
base::Result<Reply> Run(Pool& pool, std::span<const std::string_view> args) {
  auto lease = pool.Acquire();
  if (!lease) return base::Fail(lease.error());
  return Run(*lease, args);
}

}  // namespace

base::Result<bool> Storage::Put(std::string_view key, const Value& value, Duration expiration,
                                bool only_if_exists) {
  const std::string* text = value.text();
  if (text == nullptr) return base::Fail("unsupported value kind: " + value.KindName());
  std::string_view args[6] = {"SET", key, *text};
  size_t n = 3;
  if (only_if_exists) args[n++] = "XX";
  std::optional<Decimal> at;
  if (expiration.count() > 0) {
    at.emplace(ExpiryMillis(NowNanos(), expiration));
    args[n++] = "PXAT";
    args[n++] = at->view();
  }
  auto r = Run(*pool_, std::span(args, n));
  if (!r) return base::Fail(r.error());
  if ((*r)->type == REDIS_REPLY_NIL && only_if_exists) return false;
  if ((*r)->type != REDIS_REPLY_STATUS) return base::Fail(Unexpected("SET", **r));
  return true;
}

base::Status Storage::Set(std::string_view key, Value value, Duration expiration) {
  auto r = Put(key, value, expiration, false);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<bool> Storage::SetIfExists(std::string_view key, Value value, Duration expiration) {
  return Put(key, value, expiration, true);
}

base::Result<Storage::Value> Storage::Get(std::string_view key) {
  const std::string_view args[] = {"GET", key};
  auto r = Run(*pool_, args);
  if (!r) return base::Fail(r.error());
  const redisReply& reply = **r;
  if (reply.type == REDIS_REPLY_NIL) return base::Fail(core::adapter::KeyNotFound(key));
  if (reply.type != REDIS_REPLY_STRING) return base::Fail(Unexpected("GET", reply));
  return Value(std::string(reply.str, reply.len));
}

base::Status Storage::Delete(std::string_view key) {
  const std::string_view args[] = {"DEL", key};
  auto r = Run(*pool_, args);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

bool Storage::Exists(std::string_view key) {
  const std::string_view args[] = {"EXISTS", key};
  auto r = Run(*pool_, args);
  return r && (*r)->type == REDIS_REPLY_INTEGER && (*r)->integer > 0;
}

base::Status Storage::Expire(std::string_view key, Duration expiration) {
  if (expiration.count() > 0) {
    const Decimal at(ExpiryMillis(NowNanos(), expiration));
    const std::string_view args[] = {"PEXPIREAT", key, at.view()};
    auto r = Run(*pool_, args);
    if (!r) return base::Fail(r.error());
    if ((*r)->type != REDIS_REPLY_INTEGER) return base::Fail(Unexpected("PEXPIREAT", **r));
    if ((*r)->integer == 0) return base::Fail(core::adapter::KeyNotFound(key));
    return base::Ok();
  }
  // PERSIST answers 0 both for a missing key and for one without expiry;
  // EXISTS in the same transaction tells them apart.
  const std::string_view multi[] = {"MULTI"};
  const std::string_view exists[] = {"EXISTS", key};
  const std::string_view persist[] = {"PERSIST", key};
  const std::string_view exec[] = {"EXEC"};
  const std::span<const std::string_view> commands[] = {multi, exists, persist, exec};
  auto lease = pool_->Acquire();
  if (!lease) return base::Fail(lease.error());
  auto replies = lease->Pipeline(commands);
  if (!replies) return base::Fail(replies.error());
  for (const Reply& r : *replies) {
    if (r->type == REDIS_REPLY_ERROR) return base::Fail(ServerError(*r));
  }
  const redisReply& result = *replies->back();
  if (result.type != REDIS_REPLY_ARRAY || result.elements != 2 ||
      result.element[0]->type != REDIS_REPLY_INTEGER) {
    return base::Fail(Unexpected("EXEC", result));
  }
  if (result.element[0]->integer == 0) return base::Fail(core::adapter::KeyNotFound(key));
  return base::Ok();
}

base::Result<Storage::Duration> Storage::TTL(std::string_view key) {
  const std::string_view args[] = {"PTTL", key};
  auto r = Run(*pool_, args);
  if (!r) return base::Fail(r.error());
  if ((*r)->type != REDIS_REPLY_INTEGER) return base::Fail(Unexpected("PTTL", **r));
  const long long ms = (*r)->integer;
  if (ms == -2) return base::Fail(core::adapter::KeyNotFound(key));
  if (ms < 0) return kNoExpiry;
  // A key in its last millisecond reads 0; it is still live.
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(std::max(ms, 1LL)));
}

namespace {

// Walks every key matching `match` with SCAN on one connection and hands
// each batch to `batch` (which may use the same lease).
template <typename Fn>
base::Status Scan(Pool& pool, std::string_view match, Fn&& batch) {
  auto lease = pool.Acquire();
  if (!lease) return base::Fail(lease.error());
  const Decimal count(kScanCount);
  std::string cursor = "0";
  do {
    const std::string_view args[] = {"SCAN", cursor, "MATCH", match, "COUNT", count.view()};
    auto r = Run(*lease, args);
    if (!r) return base::Fail(r.error());
    const redisReply& reply = **r;
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2 ||
        reply.element[0]->type != REDIS_REPLY_STRING ||
        reply.element[1]->type != REDIS_REPLY_ARRAY) {
      return base::Fail(Unexpected("SCAN", reply));
    }
    cursor.assign(reply.element[0]->str, reply.element[0]->len);
    const redisReply& keys = *reply.element[1];
    std::vector<std::string_view> batch_keys;
    batch_keys.reserve(keys.elements);
    for (size_t i = 0; i < keys.elements; ++i) {
      const redisReply& k = *keys.element[i];
      if (k.type == REDIS_REPLY_STRING) batch_keys.emplace_back(k.str, k.len);
    }
    if (auto st = batch(*lease, batch_keys); !st) return st;
  } while (cursor != "0");
  return base::Ok();
}

}  // namespace

base::Result<std::vector<std::string>> Storage::Keys(std::string_view pattern) {
  std::vector<std::string> out;
  const bool filter = scope_ != "*";
  auto st = Scan(*pool_, pattern, [&](Pool::Lease&, std::span<const std::string_view> keys) {
    for (std::string_view k : keys) {
      if (!filter || core::adapter::GlobMatch(scope_, k)) out.emplace_back(k);
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // SCAN may report a key more than once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Status Storage::Clear() {
  return Scan(*pool_, scope_,
              [](Pool::Lease& lease, std::span<const std::string_view> keys) -> base::Status {
                if (keys.empty()) return base::Ok();
                std::vector<std::string_view> args;
                args.reserve(keys.size() + 1);
                args.push_back("UNLINK");
                args.insert(args.end(), keys.begin(), keys.end());
                auto r = Run(lease, args);
                if (!r) return base::Fail(r.error());
                return base::Ok();
              });
}

base::Result<std::shared_ptr<core::adapter::Storage>> NewStorage(const Options& options) {
  auto invalid = [](std::string what) {
    return base::Fail("invalid redis options: " + std::move(what));
  };
  if (options.host.empty()) return invalid("empty host");
  if (options.port <= 0 || options.port > 65535) return invalid("port out of range");
  if (options.db < 0) return invalid("negative database number");
  if (options.pool_size == 0) return invalid("pool size 0");
  if (options.connect_timeout.count() <= 0 || options.command_timeout.count() <= 0) {
    return invalid("timeouts must be positive");
  }
  if (options.scope.empty()) return invalid("empty scope");
  auto store = std::make_shared<Storage>(options);
  // Open the first connection now; it stays in the pool.
  {
    auto lease = store->pool_->Acquire();
    if (!lease) return base::Fail(lease.error());
  }
  return store;
}

}  // namespace veltra::storage::redis
