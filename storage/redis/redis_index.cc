// The Redis store's atomic take, conditional expiry and indexes. Each
// operation is one command (a Lua script where it reads before it writes).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "veltra/platform/clock/clock.h"
#include "veltra/storage/redis/internal/connection.h"
#include "veltra/storage/redis/internal/index_put.h"
#include "veltra/storage/redis/internal/key_prefix.h"
#include "veltra/storage/redis/internal/node.h"
#include "veltra/storage/redis/internal/reply.h"
#include "veltra/storage/redis/internal/waiter.h"
#include "veltra/storage/redis/redis.h"

namespace veltra::storage::redis {
namespace {

struct Decimal {
  explicit Decimal(int64_t v) { Size = std::to_chars(Buf, Buf + sizeof Buf, v).ptr - Buf; }
  std::string_view View() const { return {Buf, Size}; }
  char Buf[24];
  size_t Size;
};

// "(<seconds>)", an exclusive score bound. Appended rather than built with
// "(" + std::string: GCC 12 reports a false -Wrestrict overlap for that
// operator+ once it is inlined.
std::string ExclusiveBound(int64_t seconds) {
  std::string bound = "(";
  bound += Decimal(seconds).View();
  return bound;
}

// KEYS[1] the key; ARGV[1] the expected text, ARGV[2] the absolute expiry in
// Unix ms (0: none). 1 when the key held the text and its expiry was set.
constexpr std::string_view kExpireIfHolds = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
if ARGV[2] == '0' then redis.call('PERSIST', KEYS[1])
else redis.call('PEXPIREAT', KEYS[1], ARGV[2]) end
return 1
)lua";

// KEYS[1] the index; ARGV[1] the member, ARGV[2] its score (last live
// second, or "inf"), ARGV[3] the current second, ARGV[4] "1" to renew only a
// member already there. Drops expired members, adds (or renews) the member
// and lets the key expire with its last member, at the end of year 9999 for
// a member that never expires (so that a key never goes without expiry,
// which the plain group's NX reads as new). 1 when it wrote.
constexpr std::string_view kIndexPut = R"lua(
local k = KEYS[1]
redis.call('ZREMRANGEBYSCORE', k, '-inf', '(' .. ARGV[3])
if ARGV[4] == '1' and not redis.call('ZSCORE', k, ARGV[1]) then return 0 end
redis.call('ZADD', k, ARGV[2], ARGV[1])
local last = redis.call('ZRANGE', k, -1, -1, 'WITHSCORES')[2]
if last == 'inf' then redis.call('PEXPIREAT', k, '253402300800000')
else redis.call('PEXPIREAT', k, (tonumber(last) + 1) * 1000) end
return redis.call('ZCARD', k)
)lua";

// KEYS[1] the index; ARGV[1] the members to keep, ARGV[2] the current
// second, ARGV[3] a member never to remove (or ""). Drops expired members,
// then removes those beyond the ones that expire last and answers them.
constexpr std::string_view kIndexTrim = R"lua(
local k = KEYS[1]
redis.call('ZREMRANGEBYSCORE', k, '-inf', '(' .. ARGV[2])
local n = redis.call('ZCARD', k) - tonumber(ARGV[1])
if n <= 0 then return {} end
local first = redis.call('ZRANGE', k, 0, n)
local out = {}
for _, m in ipairs(first) do
  if #out < n and m ~= ARGV[3] then out[#out + 1] = m end
end
for i = 1, #out, 1000 do
  redis.call('ZREM', k, unpack(out, i, math.min(i + 999, #out)))
end
return out
)lua";

// KEYS[1] the key; ARGV[1] the new absolute expiry in Unix ms (0: none),
// ARGV[2] the lifetime that expiry leaves from now, in ms. 1 when it moved
// the expiry later.
constexpr std::string_view kExpireIfLater = R"lua(
local ttl = redis.call('PTTL', KEYS[1])
if ttl < 0 then return 0 end
if ARGV[1] == '0' then redis.call('PERSIST', KEYS[1]) return 1 end
if ttl >= tonumber(ARGV[2]) then return 0 end
redis.call('PEXPIREAT', KEYS[1], ARGV[1])
return 1
)lua";

// Runs one command on the calling thread's connection, waiting for it, and
// decodes its reply on the calling thread (error replies already turned
// into errors): a whole index is read apart from the I/O thread.
template <typename Decode>
auto RunOne(internal::Sender& sender, std::string_view key, std::span<const std::string_view> args,
            Decode decode) {
  using R = decltype(decode(std::declval<const redisReply&>()));
  if (internal::Connection::OnIoThread()) {
    return R(base::Fail(internal::Unavailable("synchronous call on a redis i/o thread")));
  }
  internal::Waiter<base::Result<internal::Reply>> waiter;
  const internal::Command command = args;
  sender.Send(key, std::span(&command, 1), [&](internal::Outcome o) {
    waiter.Set(o ? base::Result<internal::Reply>(std::move(o->front()))
                 : base::Result<internal::Reply>(base::Fail(o.error())));
  });
  const base::Result<internal::Reply> reply = waiter.Wait();
  if (!reply) return R(base::Fail(reply.error()));
  if ((*reply)->type == REDIS_REPLY_ERROR) return R(base::Fail(internal::ServerError(**reply)));
  return decode(**reply);
}

using internal::Unexpected;

// The answer of a script that answers whether it wrote: 0 when it did not,
// else 1 (or, for the index script, the index's member count).
base::Result<bool> DecodeWrote(const redisReply& r) {
  if (r.type != REDIS_REPLY_INTEGER) return base::Fail(Unexpected("EVAL", r));
  return r.integer >= 1;
}

// The members of an array reply.
base::Result<std::vector<std::string>> DecodeMembers(std::string_view command,
                                                     const redisReply& reply) {
  if (reply.type != REDIS_REPLY_ARRAY) return base::Fail(Unexpected(command, reply));
  std::vector<std::string> out;
  out.reserve(reply.elements);
  for (size_t i = 0; i < reply.elements; ++i) {
    const redisReply& m = *reply.element[i];
    if (m.type == REDIS_REPLY_STRING) out.emplace_back(m.str, m.len);
  }
  return out;
}

}  // namespace

base::Result<std::optional<Storage::Value>> Storage::GetDelete(std::string_view key) {
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"GETDEL", k.View()};
  return RunOne(*sender_, k.View(), args,
                [](const redisReply& r) -> base::Result<std::optional<Value>> {
                  if (r.type == REDIS_REPLY_NIL) return std::nullopt;
                  if (r.type != REDIS_REPLY_STRING) return base::Fail(Unexpected("GETDEL", r));
                  return Value(std::string(r.str, r.len));
                });
}

base::Result<bool> Storage::ExpireIfHolds(std::string_view key, std::string_view expected,
                                          Duration expiration) {
  const Decimal at(expiration.count() > 0 ? ExpiryMillis(nowNanos(), expiration) : 0);
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"EVAL", kExpireIfHolds, "1", k.View(), expected, at.View()};
  return RunOne(*sender_, k.View(), args, DecodeWrote);
}

base::Result<bool> Storage::putMember(std::string_view key, std::string_view member,
                                      Duration expiration, bool onlyIfPresent) {
  const internal::ServerKey k(prefix_, key);
  const internal::IndexPut put(k.View(), member, expiration, nowNanos(), onlyIfPresent, "");
  return RunOne(*sender_, k.View(), put.AsCommand(),
                [](const redisReply& r) { return internal::IndexPutReply(r, nullptr); });
}

base::Status Storage::IndexAdd(std::string_view key, std::string_view member, Duration expiration) {
  if (auto r = putMember(key, member, expiration, false); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<bool> Storage::IndexRenew(std::string_view key, std::string_view member,
                                       Duration expiration) {
  return putMember(key, member, expiration, true);
}

base::Status Storage::IndexRemove(std::string_view key, std::string_view member) {
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"ZREM", k.View(), member};
  return RunOne(*sender_, k.View(), args,
                [](const redisReply&) -> base::Status { return base::Ok(); });
}

void Storage::IndexRemoveAsync(std::string_view key, std::string_view member,
                               Callback<base::Status> done) {
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"ZREM", k.View(), member};
  const internal::Command command = args;
  sender_->Send(k.View(), std::span(&command, 1),
                [done = std::move(done)](internal::Outcome o) mutable {
                  if (!o) return done(base::Fail(o.error()));
                  const redisReply& r = *o->front();
                  if (r.type == REDIS_REPLY_ERROR) {
                    return done(base::Fail(internal::ServerError(r)));
                  }
                  done(base::Ok());
                });
}

base::Result<std::vector<std::string>> Storage::IndexMembers(std::string_view key) {
  const Decimal second(platform::clock::Clock::FloorDiv(nowNanos(), 1'000'000'000));
  const internal::ServerKey k(prefix_, key);
  const std::string_view args[] = {"ZRANGEBYSCORE", k.View(), second.View(), "+inf"};
  // A whole account's members: on the connection of long reads.
  return RunOne(bulk_ ? *bulk_ : *sender_, k.View(), args,
                [](const redisReply& reply) { return DecodeMembers("ZRANGEBYSCORE", reply); });
}

base::Result<std::vector<std::string>> Storage::IndexTrim(std::string_view key, size_t keep,
                                                          std::string_view spare) {
  const internal::ServerKey k(prefix_, key);
  const Decimal kept(static_cast<int64_t>(std::min<size_t>(keep, INT64_MAX)));
  const Decimal second(platform::clock::Clock::FloorDiv(nowNanos(), 1'000'000'000));
  const std::string_view args[] = {"EVAL",      kIndexTrim,    "1",  k.View(),
                                   kept.View(), second.View(), spare};
  return RunOne(*sender_, k.View(), args,
                [](const redisReply& reply) { return DecodeMembers("EVAL", reply); });
}

base::Result<bool> Storage::ExpireIfLater(std::string_view key, Duration expiration) {
  const internal::ServerKey k(prefix_, key);
  const int64_t now = nowNanos();
  const int64_t atMs = expiration.count() > 0 ? ExpiryMillis(now, expiration) : 0;
  // What that expiry leaves from now, as the server's PTTL would tell it.
  const Decimal at(atMs);
  const Decimal left(atMs > 0 ? atMs - platform::clock::Clock::FloorDiv(now, 1'000'000) : 0);
  const std::string_view args[] = {"EVAL", kExpireIfLater, "1", k.View(), at.View(), left.View()};
  return RunOne(*sender_, k.View(), args, DecodeWrote);
}

namespace internal {

std::string_view IndexPutScript() { return kIndexPut; }

IndexPut::IndexPut(std::string_view key, std::string_view member,
                   core::adapter::Duration expiration, int64_t nowNanos, bool onlyIfPresent,
                   std::string_view sha)
    : second_(std::to_string(platform::clock::Clock::FloorDiv(nowNanos, 1'000'000'000))),
      last_(expiration.count() > 0
                ? std::to_string(core::adapter::LastLiveSecond(nowNanos, expiration))
                : std::string("inf")),
      args_{sha.empty() ? std::string_view("EVAL") : std::string_view("EVALSHA"),
            sha.empty() ? kIndexPut : sha,
            "1",
            key,
            member,
            last_,
            second_,
            onlyIfPresent ? "1" : "0"} {}

IndexAddGroup::IndexAddGroup(std::string_view key, std::string_view member,
                             core::adapter::Duration expiration, int64_t nowNanos)
    : minimum_(ExclusiveBound(platform::clock::Clock::FloorDiv(nowNanos, 1'000'000'000))) {
  static constexpr std::string_view kMulti[] = {"MULTI"};
  static constexpr std::string_view kExec[] = {"EXEC"};
  trim_ = {"ZREMRANGEBYSCORE", key, "-inf", minimum_};
  commands_[count_++] = Command(kMulti);
  commands_[count_++] = Command(trim_);
  if (expiration.count() > 0) {
    const int64_t last = core::adapter::LastLiveSecond(nowNanos, expiration);
    last_ = std::to_string(last);
    at_ = std::to_string((last + 1) * 1000);
  } else {
    last_ = "inf";
    at_ = std::string(kIndexNeverMillis);
  }
  add_ = {"ZADD", key, last_, member};
  expireNew_ = {"PEXPIREAT", key, at_, "NX"};
  expireLater_ = {"PEXPIREAT", key, at_, "GT"};
  card_ = {"ZCARD", key};
  commands_[count_++] = Command(add_);
  commands_[count_++] = Command(expireNew_);
  commands_[count_++] = Command(expireLater_);
  commands_[count_++] = Command(card_);
  commands_[count_++] = Command(kExec);
}

base::Status IndexAddGroupReply(std::span<const Reply> replies, bool* old, size_t* members) {
  *old = false;
  auto failure = [](const redisReply& r) { return base::Status(base::Fail(ServerError(r))); };
  // MULTI and the queued commands: a refusal here discards the transaction.
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    const redisReply& r = *replies[i];
    if (r.type != REDIS_REPLY_ERROR) continue;
    const std::string_view text(r.str, r.len);
    *old = text.starts_with("ERR wrong number of arguments") ||
           text.starts_with("ERR unknown command") || text.starts_with("ERR syntax error");
    return failure(r);
  }
  const redisReply& exec = *replies.back();
  if (exec.type == REDIS_REPLY_ERROR) return failure(exec);
  if (exec.type != REDIS_REPLY_ARRAY) return base::Fail(Unexpected("EXEC", exec));
  for (size_t i = 0; i < exec.elements; ++i) {
    const redisReply& r = *exec.element[i];
    if (r.type != REDIS_REPLY_ERROR) continue;
    // PEXPIREAT's NX and GT are Redis 7's: an older server refuses them
    // when they run, after the member went in. The script then runs too,
    // which leaves the same member and expiry.
    *old = std::string_view(r.str, r.len).starts_with("ERR Unsupported option");
    return failure(r);
  }
  // The ZCARD, last in the transaction.
  if (members != nullptr && exec.elements != 0) {
    const redisReply& card = *exec.element[exec.elements - 1];
    *members = card.type == REDIS_REPLY_INTEGER ? static_cast<size_t>(card.integer) : 0;
  }
  return base::Ok();
}

base::Result<bool> IndexPutReply(const redisReply& r, size_t* members) {
  if (r.type == REDIS_REPLY_ERROR) return base::Fail(ServerError(r));
  base::Result<bool> wrote = DecodeWrote(r);
  if (wrote && members != nullptr) *members = static_cast<size_t>(r.integer);
  return wrote;
}

bool IsNoScript(const redisReply& r) {
  return r.type == REDIS_REPLY_ERROR && std::string_view(r.str, r.len).starts_with("NOSCRIPT");
}

}  // namespace internal
}  // namespace veltra::storage::redis
