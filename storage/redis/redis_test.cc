#include "veltra/storage/redis/redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "veltra/core/adapter/testing/storage_contract.h"
#include "veltra/storage/redis/internal/index_put.h"
#include "veltra/storage/redis/internal/reply.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using core::adapter::Duration;
using core::adapter::Value;
using platform::clock::ManualClock;
using testing::RandomPassword;
using testing::RedisServer;
using namespace std::chrono_literals;

// Nanoseconds in a second, the unit of the clock and of Duration counts.
constexpr int64_t kSecond = 1'000'000'000;
// The expiry of an index key whose last member never expires (Unix ms).
constexpr int64_t kNever = 253'402'300'800'000;

// The shared contract, each test on an emptied database of one server that
// lives as long as the test program. The store's scope is every key, as the
// contract expects of "this store".
const RedisServer* ContractServer() {
  // Destroyed at exit, which stops the server and removes its directory.
  static const std::unique_ptr<RedisServer> kServer = [] {
    auto s = RedisServer::Start();
    if (!s) ADD_FAILURE() << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }();
  return kServer.get();
}

// The contract says nothing of deadlines (they have tests of their own): a
// loaded machine must not fail it on the default 1 s one.
constexpr std::chrono::milliseconds kContractTimeout = std::chrono::seconds(20);

std::shared_ptr<core::adapter::Storage> ContractStore() {
  const RedisServer* kServer = ContractServer();
  if (kServer == nullptr || !kServer->Run({"FLUSHALL"})) return nullptr;
  Options o;
  o.Port = kServer->Port();
  o.Scope = "*";
  o.CommandTimeout = kContractTimeout;
  auto store = NewStorage(o);
  if (!store) ADD_FAILURE() << store.error().Text();
  return store ? *store : nullptr;
}

using core::adapter::testing::ContractStores;
using core::adapter::testing::StorageContract;
INSTANTIATE_TEST_SUITE_P(Redis, StorageContract, ContractStores("redis", ContractStore));

// The same contract through a key prefix holding glob bytes: every
// operation must name the key under the prefix and show it without.
std::shared_ptr<core::adapter::Storage> PrefixedContractStore() {
  const RedisServer* kServer = ContractServer();
  if (kServer == nullptr || !kServer->Run({"FLUSHALL"})) return nullptr;
  // Another application's key, which the prefix's glob bytes would match
  // if they were not escaped; Clear must leave it and Keys must not show it.
  if (!kServer->Run({"SET", "apX[p]:veltra:token:t", "theirs"})) return nullptr;
  Options o;
  o.Port = kServer->Port();
  o.Scope = "*";
  o.CommandTimeout = kContractTimeout;
  o.KeyPrefix = "ap*[p]:";
  auto store = NewStorage(o);
  if (!store) ADD_FAILURE() << store.error().Text();
  return store ? *store : nullptr;
}
INSTANTIATE_TEST_SUITE_P(RedisPrefixed, StorageContract,
                         ContractStores("redis-prefixed", PrefixedContractStore));

// Folds value, error and non-text into one string, so that a failed comparison prints what really
// came back.
std::string ValueText(const base::Result<Value>& v) {
  if (!v) return "error: " + v.error().Text();
  return v->IsText() ? *v->Text() : "non-text";
}

// The server's absolute expiry of `key` in Unix ms (-1 none, -2 no key).
int64_t ExpireTime(const RedisServer& s, std::string_view key, int db = 0) {
  auto r = s.Run({"PEXPIRETIME", key}, db);
  // -3 marks a command that failed, apart from the -1 and -2 that Redis itself answers.
  return r ? std::stoll(*r) : -3;
}

// One server for the suite; each test starts from an empty server.
class RedisStorageTest : public ::testing::Test {
 protected:
  // A failed start is kept as text instead of being asserted here; SetUp then fails each test with
  // that reason. The text is read only when server_ is null, the case in which it was set.
  static void SetUpTestSuite() {
    auto s = RedisServer::Start();
    if (s)
      server_ = std::move(*s).release();
    else
      start_error_ = new std::string(s.error().Text());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Flushes before opening the store, so that neither keys nor expiries of an earlier test are
  // left when the test body starts.
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << *start_error_;
    ASSERT_TRUE(server_->Run({"FLUSHALL"}));
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }

  // The store shares clock_ with the fixture, so setClock also acts on stores that are already
  // open.
  Options baseOptions() const {
    Options o;
    o.Port = server_->Port();
    o.Clock = clock_;
    return o;
  }

  std::shared_ptr<core::adapter::Storage> open(Options o) {
    auto s = NewStorage(o);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  std::shared_ptr<core::adapter::Storage> open() { return open(baseOptions()); }

  // Points the store's clock `offset` away from the real time, at a fixed
  // fraction of a second.
  int64_t setClock(int64_t offsetSeconds, int64_t fractionNanos) {
    // Takes the real time in whole seconds, so the outcome does not depend on when within a second
    // the test runs. With (1000, 700'000'000) the clock stands 1000.7 s after the start of the
    // current real second.
    const int64_t now = platform::clock::SystemClock()->NowSeconds() + offsetSeconds;
    clock_->SetNanos(now * kSecond + fractionNanos);
    return clock_->NowNanos();
  }

  static RedisServer* server_;
  static std::string* start_error_;
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(platform::clock::SystemClock()->NowNanos());
  std::shared_ptr<core::adapter::Storage> store_;
};

RedisServer* RedisStorageTest::server_ = nullptr;
std::string* RedisStorageTest::start_error_ = nullptr;

TEST_F(RedisStorageTest, IndexIsASortedSetScoredByLastLiveSecond) {
  // Starts on a whole second, so a member added for 2 s is live through second + 2, which is its
  // score.
  const int64_t now = setClock(0, 0);
  const int64_t second = now / kSecond;
  ASSERT_TRUE(store_->IndexAdd("veltra:tokens:1", "short", std::chrono::seconds(2)));
  ASSERT_TRUE(store_->IndexAdd("veltra:tokens:1", "long", std::chrono::seconds(100)));
  ASSERT_TRUE(store_->IndexAdd("veltra:tokens:1", "forever", core::adapter::Duration(0)));
  EXPECT_EQ(*server_->Run({"ZSCORE", "veltra:tokens:1", "short"}), std::to_string(second + 2));
  EXPECT_EQ(*server_->Run({"ZSCORE", "veltra:tokens:1", "forever"}), "inf");
  // A member never expires: nor does the key, before the end of year 9999.
  EXPECT_EQ(ExpireTime(*server_, "veltra:tokens:1"), kNever);

  // As seen from three seconds on, "short" has expired: not listed, and
  // dropped by the next add.
  setClock(3, 0);
  // The clock now reads second + 3, above the 2 s member's score of second + 2. Members are listed
  // from the current second upwards, so it is left out although it is still stored.
  EXPECT_THAT(*store_->IndexMembers("veltra:tokens:1"),
              ::testing::UnorderedElementsAre("long", "forever"));
  ASSERT_TRUE(store_->IndexRemove("veltra:tokens:1", "forever"));
  // IndexRemove takes the member out but leaves the key's far expiry in place. This add recomputes
  // it from the highest remaining score, that of "long", so the key's expiry comes down from the
  // year 9999.
  ASSERT_TRUE(store_->IndexAdd("veltra:tokens:1", "next", std::chrono::seconds(10)));
  // "long" and "next": one member was removed by name, and the expired one was trimmed by the add.
  EXPECT_EQ(*server_->Run({"ZCARD", "veltra:tokens:1"}), "2");
  // The key expires with its last member.
  const int64_t pttl = std::stoll(*server_->Run({"PTTL", "veltra:tokens:1"}));
  // "long" was added for 100 s and the key outlives its last live second by one, hence at most 101
  // s. The lower bound leaves about 6 s for a slow run.
  EXPECT_GT(pttl, 95'000);
  EXPECT_LE(pttl, 101'000);
}

// A login's index entry, batched, as plain commands: the member and the
// key's expiry as the script leaves them, and no script run.
TEST_F(RedisStorageTest, BatchedIndexAddGoesAsPlainCommands) {
  using Write = core::adapter::Write;
  const int64_t second = setClock(0, 0) / kSecond;
  // Clears the command counters, so that the statistics read at the end cover this test alone.
  ASSERT_TRUE(server_->Run({"CONFIG", "RESETSTAT"}));
  auto add = [&](std::string member, Duration expiration) {
    Write w[] = {{.Op = Write::Kind::kIndexAdd,
                  .Key = "veltra:tokens:1",
                  .Payload = Value(std::move(member)),
                  .Expiration = expiration}};
    for (const base::Status& st : store_->Apply(w)) EXPECT_TRUE(st) << st.error().Text();
  };
  add("long", 100s);
  // The member is live through second + 100 and the key expires at the start of the next second.
  // The key is new and has no expiry yet, so it is the NX form that sets it; GT alone would leave
  // it without one, since Redis treats a missing expiry as infinite.
  EXPECT_EQ(ExpireTime(*server_, "veltra:tokens:1"), (second + 101) * 1000);
  add("short", 2s);  // an earlier expiry leaves the key's alone
  // The new member would give second + 3. NX does not apply because an expiry exists, and GT
  // refuses an earlier one; otherwise the key would vanish with "long" still live.
  EXPECT_EQ(ExpireTime(*server_, "veltra:tokens:1"), (second + 101) * 1000);
  EXPECT_EQ(*server_->Run({"ZSCORE", "veltra:tokens:1", "short"}), std::to_string(second + 2));
  setClock(3, 0);  // "short" has expired: the next add drops it
  add("later", 200s);
  // The clock stands at second + 3, so 200 s reach second + 203 and the key goes one second later.
  // This time GT moves the expiry forward.
  EXPECT_EQ(ExpireTime(*server_, "veltra:tokens:1"), (second + 204) * 1000);
  EXPECT_THAT(*store_->IndexMembers("veltra:tokens:1"),
              ::testing::UnorderedElementsAre("long", "later"));
  EXPECT_EQ(*server_->Run({"ZCARD", "veltra:tokens:1"}), "2");
  // A member that never expires keeps the key until the end of year 9999,
  // and a later member with an expiry leaves it so.
  add("forever", Duration(0));
  EXPECT_EQ(ExpireTime(*server_, "veltra:tokens:1"), kNever);
  add("after", 10s);
  EXPECT_EQ(ExpireTime(*server_, "veltra:tokens:1"), kNever);
  EXPECT_EQ(*server_->Run({"ZSCORE", "veltra:tokens:1", "forever"}), "inf");
  const std::string stats = *server_->Run({"INFO", "commandstats"});
  // Without a colon the name also covers cmdstat_evalsha, so neither form of running the script
  // was used.
  EXPECT_EQ(stats.find("cmdstat_eval"), std::string::npos) << stats;
  // One transaction for each of the five adds: long, short, later, forever and after.
  EXPECT_NE(stats.find("cmdstat_exec:calls=5,"), std::string::npos) << stats;
}

// The replies of the plain group as hiredis reads them from `resp`.
std::vector<internal::Reply> ParseReplies(std::string_view resp) {
  std::vector<internal::Reply> out;
  redisReader* reader = redisReaderCreate();
  redisReaderFeed(reader, resp.data(), resp.size());
  void* r = nullptr;
  // The reader answers REDIS_OK with a null reply once the input is used up, which ends the loop.
  // Finished replies belong to the caller, so they outlive the reader freed below.
  while (redisReaderGetReply(reader, &r) == REDIS_OK && r != nullptr) {
    out.emplace_back(static_cast<redisReply*>(r));
  }
  redisReaderFree(reader);
  return out;
}

// What the group's replies mean, a server before Redis 7 included: it
// refuses the commands at queueing (nothing ran) or their options when they
// run; either way the store falls back to the script.
TEST(IndexAddGroupReplyTest, RefusalsAndOlderServers) {
  // Each Resp holds six replies: one to MULTI, one to each of the four queued commands (trim, add,
  // expiry with NX, expiry with GT) and one to EXEC. EXEC answers with the four results, or with
  // an error if queueing failed.
  const struct {
    std::string_view Resp;
    bool Ok;
    // Whether the server is too old for the plain commands. The MOVED and WRONGTYPE cases are
    // failures without it, because they say nothing about the server's age.
    bool Old;
    std::string_view Error;
  } cases[] = {
      {"+OK\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n*4\r\n:0\r\n:1\r\n:1\r\n:0\r\n", true,
       false, ""},
      {"+OK\r\n+QUEUED\r\n+QUEUED\r\n-ERR wrong number of arguments for 'pexpireat' "
       "command\r\n-ERR wrong number of arguments for 'pexpireat' command\r\n"
       "-EXECABORT Transaction discarded because of previous errors.\r\n",
       false, true, "redis error: ERR wrong number of arguments for 'pexpireat' command"},
      {"+OK\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n*4\r\n:0\r\n:1\r\n"
       "-ERR Unsupported option NX\r\n-ERR Unsupported option GT\r\n",
       false, true, "redis error: ERR Unsupported option NX"},
      {"+OK\r\n-MOVED 3999 127.0.0.1:7001\r\n-MOVED 3999 127.0.0.1:7001\r\n"
       "-MOVED 3999 127.0.0.1:7001\r\n-MOVED 3999 127.0.0.1:7001\r\n"
       "-EXECABORT Transaction discarded because of previous errors.\r\n",
       false, false, "redis error: MOVED 3999 127.0.0.1:7001"},
      {"+OK\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n*4\r\n:0\r\n"
       "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n:0\r\n:0\r\n",
       false, false,
       "redis error: WRONGTYPE Operation against a key holding the wrong kind of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Resp);
    const std::vector<internal::Reply> replies = ParseReplies(c.Resp);
    ASSERT_EQ(replies.size(), 6u);
    // Starts as true so that the cases expecting false prove that the function sets it itself.
    bool old = true;
    const base::Status st = internal::IndexAddGroupReply(replies, &old);
    EXPECT_EQ(static_cast<bool>(st), c.Ok);
    EXPECT_EQ(old, c.Old);
    if (!st) {
      // The error comes from the first refusal in order, so the MOVED case reports MOVED and not
      // the EXECABORT that follows from it.
      EXPECT_EQ(st.error().Text(), c.Error);
    }
  }
}

TEST_F(RedisStorageTest, BatchedIndexAddRunsTheLoadedScriptAndSurvivesAFlush) {
  using Write = core::adapter::Write;
  Options byScript = baseOptions();
  // Forces the script path, which the server under test would not need for its own sake as it
  // understands the plain commands.
  byScript.IndexByScript = true;
  store_ = open(byScript);
  ASSERT_NE(store_, nullptr);
  const int64_t second = setClock(0, 0) / kSecond;
  // Resets the counters after the store is open, so that commands sent while opening it are not
  // counted.
  ASSERT_TRUE(server_->Run({"CONFIG", "RESETSTAT"}));
  Write writes[] = {
      {.Op = Write::Kind::kSet,
       .Key = "rec",
       .Payload = core::adapter::Value("r"),
       .Expiration = {}},
      {.Op = Write::Kind::kIndexAdd,
       .Key = "veltra:tokens:1",
       .Payload = core::adapter::Value("a"),
       .Expiration = std::chrono::seconds(5)},
  };
  for (const base::Status& st : store_->Apply(writes)) EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*server_->Run({"ZSCORE", "veltra:tokens:1", "a"}), std::to_string(second + 5));
  const std::string stats = *server_->Run({"INFO", "commandstats"});
  // The one index write ran by the script's hash, so the batch did not carry the script's text.
  EXPECT_NE(stats.find("cmdstat_evalsha:calls=1,"), std::string::npos) << stats;
  // The colon matters here: without it the name would also match cmdstat_evalsha, which is
  // expected.
  EXPECT_EQ(stats.find("cmdstat_eval:"), std::string::npos) << stats;

  // The server forgets its scripts: the member still lands, by the text.
  ASSERT_TRUE(server_->Run({"SCRIPT", "FLUSH"}));
  Write again[] = {{.Op = Write::Kind::kIndexAdd,
                    .Key = "veltra:tokens:1",
                    .Payload = core::adapter::Value("b"),
                    .Expiration = core::adapter::Duration(0)}};
  // The hash is now unknown and EVALSHA is answered with NOSCRIPT. The caller must still see
  // success, because the write is repeated with the full script.
  for (const base::Status& st : store_->Apply(again)) EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*server_->Run({"ZSCORE", "veltra:tokens:1", "b"}), "inf");
  EXPECT_EQ(ExpireTime(*server_, "veltra:tokens:1"), kNever);
  // And the next batch loads it anew.
  Write third[] = {{.Op = Write::Kind::kIndexAdd,
                    .Key = "veltra:tokens:1",
                    .Payload = core::adapter::Value("c"),
                    .Expiration = std::chrono::seconds(5)}};
  for (const base::Status& st : store_->Apply(third)) EXPECT_TRUE(st) << st.error().Text();
  // The clock has not moved since the first batch, so "a" is still live. Finding all three shows
  // that the flush lost no member and that the later writes kept the earlier ones.
  EXPECT_THAT(*store_->IndexMembers("veltra:tokens:1"),
              ::testing::UnorderedElementsAre("a", "b", "c"));
}

TEST_F(RedisStorageTest, RoundTripsAnyBytes) {
  // The strings with a NUL are built with an explicit length, as they would otherwise end at that
  // byte. Line breaks, "$3" and "*" look like Redis protocol and "%s" like a format, so data
  // handled as either would come back changed.
  const std::pair<std::string, std::string> cases[] = {
      {"k", "v"},
      {"", "value under the empty key"},
      {"empty value", ""},
      {std::string("a b\r\n\0c\"%s*", 12), std::string("\0\xff\r\n$3", 7)},
      {"veltra:token:令牌", "{\"loginId\":\"\\u003c\"}"},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(store_->Set(key, value, 0ns));
    EXPECT_EQ(ValueText(store_->Get(key)), value);
    EXPECT_TRUE(store_->Exists(key));
    EXPECT_EQ(*server_->Run({"GET", key}), value);  // stored as given
    ASSERT_TRUE(store_->Delete(key));
    EXPECT_FALSE(store_->Exists(key));
    EXPECT_EQ(ValueText(store_->Get(key)), "error: key not found: " + key);
  }
  // Deleting a missing key succeeds, unlike Get, Expire and TTL, which answer "key not found".
  EXPECT_TRUE(store_->Delete("never there"));
}

// ExpiryMillis gives the start of the second after the last live one, in Unix ms. A key therefore
// lives through the whole second in which its duration ends and never goes early.
TEST_F(RedisStorageTest, ExpiryMillisMatchesTheMemoryStoresLastSecond) {
  struct Case {
    int64_t Now;
    int64_t D;
    int64_t Want;
  };
  // In the first case 100.7 s + 0.5 s is 101.2 s, so the last live second is 101 and the key goes
  // at 102'000. In the second the sum is exactly 101 s, which still counts as live, hence 102'000
  // again. One nanosecond after 100 s stays within second 100 and gives 101'000. The last case
  // would come out at -8'000 and is raised to 1, because SET refuses an expiry of 0 or less.
  const Case cases[] = {
      {100 * kSecond + 700'000'000, kSecond / 2, 102'000},  // live through second 101
      {100 * kSecond, kSecond, 102'000},
      {100 * kSecond, 1, 101'000},
      {100 * kSecond + kSecond - 1, 1, 102'000},
      {100 * kSecond + 999'999'999, kSecond - 1, 102'000},
      {0, 3600 * kSecond, 3'601'000},
      // No overflow at the top of the range.
      {1'700'000'000 * kSecond, INT64_MAX, (1'700'000'000LL + INT64_MAX / kSecond + 1) * 1000},
      // A clock before 1970 still gives a valid (past) instant.
      {-10 * kSecond, kSecond, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Storage::ExpiryMillis(c.Now, Duration(c.D)), c.Want) << c.Now << " + " << c.D;
  }
}

TEST_F(RedisStorageTest, SetExpireAndSetIfExistsSendTheAbsoluteExpiry) {
  // Runs 1000 s ahead of the server, so an expiry computed from the server's time or sent as a
  // relative one would miss the expected value by far.
  const int64_t now = setClock(1000, 700'000'000);
  // 0.7 s + 0.5 s ends in the next second, so the expiry is the start of the one after it, two
  // whole seconds past the clock's current second.
  const int64_t want = Storage::ExpiryMillis(now, 500ms);
  ASSERT_EQ(want % 1000, 0);
  ASSERT_TRUE(store_->Set("a", "1", 500ms));
  EXPECT_EQ(ExpireTime(*server_, "a"), want);

  ASSERT_TRUE(store_->Set("b", "1", 0ns));
  ASSERT_TRUE(store_->Expire("b", 500ms));
  EXPECT_EQ(ExpireTime(*server_, "b"), want);

  ASSERT_EQ(store_->SetIfExists("b", "2", 1500ms), true);
  // 0.7 s + 1.5 s is 2.2 s, one second further than the 1.2 s above, hence exactly 1000 ms more.
  EXPECT_EQ(ExpireTime(*server_, "b"), want + 1000);
}

TEST_F(RedisStorageTest, SetReplacesValueAndExpiry) {
  ASSERT_TRUE(store_->Set("k", "1", 3600s));
  ASSERT_GT(ExpireTime(*server_, "k"), 0);
  // Zero and negative durations both mean no expiry.
  for (Duration d : {Duration(0), Duration(-1)}) {
    // Gives the key an expiry again in each round; otherwise the second round would start from a
    // key that is already permanent and prove nothing.
    ASSERT_TRUE(store_->Set("k", "2", 3600s));
    ASSERT_TRUE(store_->Set("k", "3", d));
    EXPECT_EQ(ExpireTime(*server_, "k"), -1) << d.count();
    EXPECT_EQ(ValueText(store_->Get("k")), "3");
    EXPECT_EQ(*store_->TTL("k"), core::adapter::Storage::kNoExpiry);
  }
}

TEST_F(RedisStorageTest, PastExpiryHidesTheKeyAtOnce) {
  // Ten seconds behind the server, so a 1 s lifetime has run out by the server's time before the
  // command arrives.
  setClock(-10, 0);
  ASSERT_TRUE(store_->Set("gone", "v", 1s));
  EXPECT_FALSE(store_->Exists("gone"));
  // Redis cannot tell an expired key from a missing one.
  EXPECT_EQ(ValueText(store_->Get("gone")), "error: key not found: gone");
  // An expired key cannot be brought back by a longer expiry; it is treated as missing.
  EXPECT_EQ(store_->Expire("gone", 3600s).error().Text(), "key not found: gone");

  ASSERT_TRUE(store_->Set("soon", "v", 0ns));
  // The same through Expire: an instant in the past removes the permanent key instead of being
  // refused.
  ASSERT_TRUE(store_->Expire("soon", 1s));
  EXPECT_FALSE(store_->Exists("soon"));
}

TEST_F(RedisStorageTest, Expire) {
  // Missing keys fail for both forms and nothing is created.
  for (Duration d : {Duration(10s), Duration(0), Duration(-5s)}) {
    auto st = store_->Expire("missing", d);
    ASSERT_FALSE(st) << d.count();
    EXPECT_EQ(st.error().Text(), "key not found: missing");
    // A failed Expire must leave no trace, such as an empty key.
    EXPECT_FALSE(store_->Exists("missing"));
  }
  // d <= 0 makes an expiring key permanent, and succeeds on a permanent one.
  ASSERT_TRUE(store_->Set("k", "v", 60s));
  ASSERT_TRUE(store_->Expire("k", 0ns));
  EXPECT_EQ(*store_->TTL("k"), core::adapter::Storage::kNoExpiry);
  // Redis's PERSIST answers 0 both for a missing key and for one without expiry. The two must
  // still come apart: success here, "key not found" above.
  ASSERT_TRUE(store_->Expire("k", -1ns));
  EXPECT_EQ(*store_->TTL("k"), core::adapter::Storage::kNoExpiry);
  // d > 0 makes a permanent key expire and keeps its value.
  ASSERT_TRUE(store_->Expire("k", 60s));
  EXPECT_GT(ExpireTime(*server_, "k"), 0);
  EXPECT_EQ(ValueText(store_->Get("k")), "v");
}

TEST_F(RedisStorageTest, TTL) {
  // Puts the clock at the real time, because the remaining time is the store's expiry measured
  // against the server's clock.
  clock_->SetNanos(platform::clock::SystemClock()->NowNanos());
  ASSERT_TRUE(store_->Set("p", "v", 0ns));
  ASSERT_TRUE(store_->Set("e", "v", 10s));
  EXPECT_EQ(*store_->TTL("p"), core::adapter::Storage::kNoExpiry);
  auto ttl = store_->TTL("e");
  ASSERT_TRUE(ttl);
  EXPECT_GT(*ttl, 9s);
  // Rounding up to a whole second can add almost a second to the 10 s, so up to 11 s is right.
  EXPECT_LE(*ttl, 11s);
  // A missing key is an error, so kNoExpiry can be relied on to mean a key that exists.
  EXPECT_EQ(store_->TTL("none").error().Text(), "key not found: none");
}

TEST_F(RedisStorageTest, SetIfExists) {
  auto r = store_->SetIfExists("k", "v", 0ns);
  ASSERT_TRUE(r);
  // A missing key is a normal answer, false, and not an error; errors are left for writes that
  // failed.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(store_->Exists("k"));

  ASSERT_TRUE(store_->Set("k", "old", 60s));
  r = store_->SetIfExists("k", "new", 0ns);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(ValueText(store_->Get("k")), "new");
  // The replacement also replaces the expiry: 0 drops the 60 s the old value had.
  EXPECT_EQ(*store_->TTL("k"), core::adapter::Storage::kNoExpiry);
}

TEST_F(RedisStorageTest, RefusesNonTextValues) {
  const std::pair<Value (*)(), std::string> cases[] = {
      {[] { return Value::Other(42); }, "unsupported value kind: int"},
      {[] { return Value(); }, "unsupported value kind: none"},
  };
  // SetIfExists needs a key that exists here; on a missing one its answer could come from the
  // absence and not from the value's kind.
  ASSERT_TRUE(store_->Set("present", "v", 0ns));
  for (const auto& [make, text] : cases) {
    const Value value = make();
    auto st = store_->Set("k", value, 0ns);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), text);
    auto r = store_->SetIfExists("present", value, 0ns);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), text);
  }
  // The refusals wrote nothing: no new key appeared, and the present one keeps its old text.
  EXPECT_FALSE(store_->Exists("k"));
  EXPECT_EQ(ValueText(store_->Get("present")), "v");
}

TEST_F(RedisStorageTest, ServerErrorRepliesAreErrors) {
  ASSERT_TRUE(server_->Run({"LPUSH", "list", "x"}));
  auto v = store_->Get("list");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Text().starts_with("redis error: WRONGTYPE")) << v.error().Text();
  EXPECT_TRUE(store_->Exists("list"));
  EXPECT_EQ(v.error().Code(), base::ErrorCode::kInternal);
}

// An error reply's kind comes from its error code, its first word; the text
// is the reply's, after "redis error: ", except at maxmemory.
TEST(ServerErrorTest, KindFromTheReplysErrorCode) {
  struct Case {
    std::string Reply;
    base::ErrorCode Code;
    std::string Text;
  };
  const std::string oom = "OOM command not allowed when used memory > 'maxmemory'.";
  const Case cases[] = {
      {oom, base::ErrorCode::kFull, "storage full"},
      {"READONLY You can't write against a read only replica.", base::ErrorCode::kUnavailable,
       "redis error: READONLY You can't write against a read only replica."},
      {"LOADING Redis is loading the dataset in memory", base::ErrorCode::kUnavailable,
       "redis error: LOADING Redis is loading the dataset in memory"},
      {"CLUSTERDOWN The cluster is down", base::ErrorCode::kUnavailable,
       "redis error: CLUSTERDOWN The cluster is down"},
      {"MOVED 3999 127.0.0.1:6381", base::ErrorCode::kUnavailable,
       "redis error: MOVED 3999 127.0.0.1:6381"},
      {"MASTERDOWN Link with MASTER is down", base::ErrorCode::kUnavailable,
       "redis error: MASTERDOWN Link with MASTER is down"},
      {"WRONGTYPE Operation against a key holding the wrong kind of value",
       base::ErrorCode::kInternal,
       "redis error: WRONGTYPE Operation against a key holding the wrong kind of value"},
      {"ERR unknown command 'X'", base::ErrorCode::kInternal,
       "redis error: ERR unknown command 'X'"},
      {"OOMPH not a code we know", base::ErrorCode::kInternal,
       "redis error: OOMPH not a code we know"},
      {"", base::ErrorCode::kInternal, "redis error: "},
  };
  for (const Case& c : cases) {
    std::string text = c.Reply;
    redisReply r{};
    r.type = REDIS_REPLY_ERROR;
    r.str = text.data();
    r.len = text.size();
    const base::Error e = internal::ServerError(r);
    EXPECT_EQ(e.Code(), c.Code) << c.Reply;
    EXPECT_EQ(e.Text(), c.Text);
  }
}

// At maxmemory the writes Redis refuses fail with "storage full" (kFull),
// plain or batched, the batch's index write included; reads go on. (Redis
// lets a script that has begun writing finish, so a lone IndexAdd may still
// land.)
// The sized writer produces what AppendCommand appends, byte for byte.
TEST(CommandFormatTest, WriteCommandMatchesAppendCommand) {
  const std::string longArg(123456, 'x');
  const std::string binary("a\r\n\0$*b", 8);
  const std::vector<std::vector<std::string_view>> cases = {
      {"PING"},
      {"GET", ""},
      {"SET", binary, "v"},
      {"SET", longArg, "0123456789", "PXAT", "1700000000000"},
      {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"},
  };
  for (const auto& args : cases) {
    const internal::Command c(args.data(), args.size());
    std::string appended = "prefix";
    internal::AppendCommand(appended, c);
    std::string written(internal::CommandSize(c), '?');
    EXPECT_EQ(internal::WriteCommand(written.data(), c), written.data() + written.size());
    EXPECT_EQ("prefix" + written, appended) << args.front();
  }
}

TEST_F(RedisStorageTest, WritesAtMaxmemoryAreStorageFull) {
  ASSERT_TRUE(store_->Set("veltra:kept", "v", 0ns));
  ASSERT_TRUE(server_->Run({"CONFIG", "SET", "maxmemory-policy", "noeviction"}));
  ASSERT_TRUE(server_->Run({"CONFIG", "SET", "maxmemory", "1"}));
  core::adapter::Write batch[] = {
      {.Op = core::adapter::Write::Kind::kSet, .Key = "veltra:b", .Payload = Value("v")},
      {.Op = core::adapter::Write::Kind::kIndexAdd, .Key = "veltra:i", .Payload = Value("m")},
  };
  std::vector<base::Status> results = store_->Apply(batch);
  results.push_back(store_->Set("veltra:a", "v", 0ns));
  for (size_t i = 0; i < results.size(); ++i) {
    const base::Status& st = results[i];
    ASSERT_FALSE(st) << "write " << i;
    EXPECT_EQ(st.error().Text(), "storage full");
    EXPECT_EQ(st.error().Code(), base::ErrorCode::kFull);
  }
  EXPECT_EQ(ValueText(store_->Get("veltra:kept")), "v");
  ASSERT_TRUE(server_->Run({"CONFIG", "SET", "maxmemory", "0"}));
  EXPECT_TRUE(store_->Set("veltra:a", "v", 0ns));
}

TEST_F(RedisStorageTest, KeysAndClearStayInsideTheScope) {
  // The last two names probe the edge of the scope: one contains "token" under another prefix, the
  // other starts with "veltra" but has no colon.
  for (const char* k :
       {"veltra:token:a", "veltra:token:b", "veltra:account:x", "other:token:c", "veltraX"}) {
    ASSERT_TRUE(server_->Run({"SET", k, "v"}));
  }
  using List = std::vector<std::string>;
  struct Case {
    std::string Scope;
    std::string Pattern;
    List Want;
  };
  const Case cases[] = {
      {"veltra:*", "*", {"veltra:account:x", "veltra:token:a", "veltra:token:b"}},
      {"veltra:*", "veltra:token:*", {"veltra:token:a", "veltra:token:b"}},
      {"veltra:*", "*token*", {"veltra:token:a", "veltra:token:b"}},
      {"veltra:*", "other:*", {}},
      {"veltra:*", "veltra:token:?", {"veltra:token:a", "veltra:token:b"}},
      {"veltra:*", "veltra:token:[^a]", {"veltra:token:b"}},
      {"*", "other:*", {"other:token:c"}},
      {"*", "veltra?", {"veltraX"}},
  };
  for (const Case& c : cases) {
    Options o = baseOptions();
    o.Scope = c.Scope;
    auto keys = open(o)->Keys(c.Pattern);
    ASSERT_TRUE(keys);
    // SCAN promises no order, so the keys are sorted before the comparison.
    std::sort(keys->begin(), keys->end());
    EXPECT_EQ(*keys, c.Want) << c.Scope << " / " << c.Pattern;
  }

  // Clear walks every SCAN page and deletes only scoped keys.
  for (int i = 0; i < 2500; ++i) {
    // Enough keys that SCAN cannot be expected to return them in one page, half of them with an
    // expiry, so that Clear has to follow the cursor to its end.
    ASSERT_TRUE(store_->Set("veltra:bulk:" + std::to_string(i), "v", i % 2 ? 60s : 0ns));
  }
  ASSERT_TRUE(store_->Clear());
  // Left over are other:token:c and veltraX, the two keys outside the default scope.
  EXPECT_EQ(*server_->Run({"DBSIZE"}), "2");
  EXPECT_TRUE(store_->Keys("*")->empty());
  EXPECT_EQ(*server_->Run({"GET", "other:token:c"}), "v");
  EXPECT_EQ(*server_->Run({"GET", "veltraX"}), "v");
}

// Two applications and the default layout on one server: each sees and
// clears only its own keys, under its own prefix on the server, and names
// keys without the prefix (in Keys, in errors, and in every kind of
// operation the Manager makes).
TEST_F(RedisStorageTest, KeyPrefixSeparatesApplicationsOnOneServer) {
  Options shopOptions = baseOptions();
  shopOptions.KeyPrefix = "shop:";
  Options blogOptions = baseOptions();
  blogOptions.KeyPrefix = "blog:";
  auto shop = open(shopOptions);
  auto blog = open(blogOptions);
  ASSERT_NE(shop, nullptr);
  ASSERT_NE(blog, nullptr);

  ASSERT_TRUE(shop->Set("veltra:token:t", "shop's", 60s));
  ASSERT_TRUE(blog->Set("veltra:token:t", "blog's", 0s));
  ASSERT_TRUE(store_->Set("veltra:token:t", "default's", 0s));
  std::vector<core::adapter::Write> batch = {
      {core::adapter::Write::Kind::kSet, "veltra:account:1:pc", Value("t"), 60s},
      {core::adapter::Write::Kind::kIndexAdd, "veltra:tokens:1", Value("t"), 60s},
  };
  for (const base::Status& st : shop->Apply(batch)) EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*server_->Run({"GET", "shop:veltra:token:t"}), "shop's");
  EXPECT_EQ(*server_->Run({"GET", "blog:veltra:token:t"}), "blog's");
  EXPECT_EQ(*server_->Run({"GET", "veltra:token:t"}), "default's");
  EXPECT_EQ(*server_->Run({"GET", "shop:veltra:account:1:pc"}), "t");
  EXPECT_EQ(*server_->Run({"ZCARD", "shop:veltra:tokens:1"}), "1");
  EXPECT_GT(ExpireTime(*server_, "shop:veltra:token:t"), 0);

  EXPECT_EQ(ValueText(shop->Get("veltra:token:t")), "shop's");
  EXPECT_EQ(*shop->IndexMembers("veltra:tokens:1"), std::vector<std::string>{"t"});
  EXPECT_TRUE(*shop->ExpireIfHolds("veltra:account:1:pc", "t", 120s));
  using List = std::vector<std::string>;
  EXPECT_EQ(*shop->Keys("veltra:token*"), (List{"veltra:token:t", "veltra:tokens:1"}));
  EXPECT_EQ(*blog->Keys("*"), List{"veltra:token:t"});
  EXPECT_EQ(ValueText(blog->Get("veltra:account:1:pc")),
            "error: key not found: veltra:account:1:pc");
  EXPECT_EQ(blog->Expire("veltra:account:1:pc", 5s).error().Text(),
            "key not found: veltra:account:1:pc");

  ASSERT_TRUE(shop->Clear());
  EXPECT_TRUE(shop->Keys("*")->empty());
  EXPECT_EQ(*server_->Run({"DBSIZE"}), "2");
  EXPECT_EQ(ValueText(blog->Get("veltra:token:t")), "blog's");
  EXPECT_EQ(ValueText(store_->Get("veltra:token:t")), "default's");
  // The default scope, "veltra:*", does not reach into a prefixed layout.
  EXPECT_EQ(*store_->Keys("*"), List{"veltra:token:t"});
}

TEST_F(RedisStorageTest, SelectsItsDatabase) {
  Options o = baseOptions();
  o.Db = 3;
  auto s3 = open(o);
  ASSERT_TRUE(s3->Set("k", "in three", 0ns));
  EXPECT_EQ(*server_->Run({"GET", "k"}, 3), "in three");
  // "(nil)" is how Run writes a missing value: database 0 does not see the key set in database 3.
  EXPECT_EQ(*server_->Run({"GET", "k"}, 0), "(nil)");
  EXPECT_FALSE(store_->Exists("k"));

  // Beyond the databases the server has. The failure must come when the store is opened and not at
  // its first command.
  o.Db = 100000;
  auto bad = NewStorage(o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("storage unavailable: select database 100000: "))
      << bad.error().Text();
}

TEST_F(RedisStorageTest, RejectsUnusableOptions) {
  struct Case {
    void (*Change)(Options&);
    std::string Text;
  };
  const Case cases[] = {
      {[](Options& o) { o.Host = ""; }, "empty host"},
      {[](Options& o) { o.Port = 0; }, "port out of range"},
      {[](Options& o) { o.Port = 65536; }, "port out of range"},
      {[](Options& o) { o.Db = -1; }, "negative database number"},
      {[](Options& o) { o.Connections = 0; }, "connection count 0"},
      {[](Options& o) { o.Connections = 65; }, "connection count above 64"},
      {[](Options& o) { o.MaxPending = 0; }, "max pending 0"},
      {[](Options& o) { o.ConnectTimeout = 0ms; }, "timeouts must be positive"},
      {[](Options& o) { o.CommandTimeout = -1ms; }, "timeouts must be positive"},
      {[](Options& o) { o.Scope = ""; }, "empty scope"},
      {[](Options& o) { o.KeyPrefix = "{app}:"; }, "key prefix holds \"{\" or \"}\""},
      {[](Options& o) { o.KeyPrefix = "app}"; }, "key prefix holds \"{\" or \"}\""},
  };
  for (const Case& c : cases) {
    Options o = baseOptions();
    c.Change(o);
    auto s = NewStorage(o);
    ASSERT_FALSE(s) << c.Text;
    EXPECT_EQ(s.error().Text(), "invalid redis options: " + c.Text);
  }
}

TEST(RedisStorageAuthTest, AuthenticatesEveryConnection) {
  const std::string password = RandomPassword();
  auto server = RedisServer::Start({.Password = password});
  ASSERT_TRUE(server) << server.error().Text();
  Options o;
  o.Port = (*server)->Port();

  struct Case {
    std::optional<std::string> Password;
    std::string ErrorStart;  // empty: works
  };
  // Without a password the server already refuses the ping, with a wrong one it refuses the login,
  // and the two have different texts.
  const Case cases[] = {
      {std::nullopt, "storage unavailable: ping: NOAUTH"},
      {"wrong-" + password, "storage unavailable: authentication failed: WRONGPASS"},
      {password, ""},
  };
  for (const Case& c : cases) {
    o.Password = c.Password;
    auto s = NewStorage(o);
    if (c.ErrorStart.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      ASSERT_TRUE((*s)->Set("k", "v", 0ns));
      EXPECT_EQ(ValueText((*s)->Get("k")), "v");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Text().starts_with(c.ErrorStart)) << s.error().Text();
    // The wrong password ends with the right one, so an error that repeated the password it was
    // given would be caught here.
    EXPECT_EQ(s.error().Text().find(password), std::string::npos) << s.error().Text();
  }
}

// Runs each operation and answers its error text (empty on success).
std::vector<std::string> EveryOperation(core::adapter::Storage& s) {
  auto text = [](const auto& r) { return r ? std::string() : r.error().Text(); };
  return {
      text(s.Set("k", "v", 0ns)), text(s.Get("k")),         text(s.Delete("k")),
      text(s.Expire("k", 1s)),    text(s.Expire("k", 0ns)), text(s.Keys("*")),
      text(s.TTL("k")),           text(s.Clear()),          text(s.SetIfExists("k", "v", 0ns)),
  };
}

// The same operations' error kinds (kUnknown for a success).
std::vector<base::ErrorCode> EveryOperationsKind(core::adapter::Storage& s) {
  auto code = [](const auto& r) { return r ? base::ErrorCode::kUnknown : r.error().Code(); };
  return {
      code(s.Set("k", "v", 0ns)), code(s.Get("k")),         code(s.Delete("k")),
      code(s.Expire("k", 1s)),    code(s.Expire("k", 0ns)), code(s.Keys("*")),
      code(s.TTL("k")),           code(s.Clear()),          code(s.SetIfExists("k", "v", 0ns)),
  };
}

TEST(RedisStorageOutageTest, UnreachableServer) {
  // A port bound but not listening refuses connections, and nobody else can
  // take it meanwhile (a stopped server's port could be reused by another
  // test's server).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the system picks a free one, which getsockname then reads
  // back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Options o;
  o.Port = ntohs(addr.sin_port);
  auto s = NewStorage(o);
  ::close(fd);
  // Asserted after the close, so that a failure does not leave the socket open.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "storage unavailable: connect to 127.0.0.1:" +
                                  std::to_string(o.Port) + ": connection refused");
  // The cause carries the same text without the "storage unavailable" prefix, for callers that
  // want the reason alone.
  ASSERT_NE(s.error().Cause(), nullptr);
  EXPECT_EQ(s.error().Cause()->Text(),
            "connect to 127.0.0.1:" + std::to_string(o.Port) + ": connection refused");
}

TEST(RedisStorageOutageTest, ServerRestartInTheMiddle) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  Options o;
  o.Port = (*server)->Port();
  auto s = NewStorage(o);
  ASSERT_TRUE(s) << s.error().Text();
  auto& store = **s;
  ASSERT_TRUE(store.Set("veltra:k", "before", 0ns));

  (*server)->Stop();
  for (const std::string& e : EveryOperation(store)) {
    EXPECT_TRUE(e.starts_with("storage unavailable: ")) << e;
  }
  for (base::ErrorCode code : EveryOperationsKind(store)) {
    EXPECT_EQ(code, base::ErrorCode::kUnavailable) << base::ErrorCodeName(code);
  }
  // Exists cannot fail: "no" stands for "could not answer" too. Lookup and
  // TTL tell the two apart.
  EXPECT_FALSE(store.Exists("veltra:k"));
  auto looked = store.Lookup("veltra:k");
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().Code(), base::ErrorCode::kUnavailable);

  ASSERT_TRUE((*server)->Restart());
  // The very first operation after the restart works again.
  EXPECT_EQ(ValueText(store.Get("veltra:k")), "error: key not found: veltra:k");
  for (const std::string& e : EveryOperation(store)) {
    EXPECT_FALSE(e.starts_with("storage unavailable")) << e;
  }
  ASSERT_TRUE(store.Set("veltra:k", "after", 0ns));
  EXPECT_EQ(ValueText(store.Get("veltra:k")), "after");
}

TEST(RedisStorageOutageTest, HungServerTimesOut) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  Options o;
  o.Port = (*server)->Port();
  // Short, so that the wait for a server that does not answer costs the test little.
  o.CommandTimeout = 100ms;
  auto s = NewStorage(o);
  ASSERT_TRUE(s) << s.error().Text();
  // Succeeds first, so the later timeout cannot be blamed on the connection or on a limit too
  // tight for a running server.
  ASSERT_TRUE((*s)->Set("k", "v", 0ns));

  (*server)->Pause();
  auto v = (*s)->Get("k");
  (*server)->Resume();
  // Checked after the server was resumed, so that a failure does not end the test with the server
  // still paused.
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "storage unavailable: command timed out");
  // A timeout does not finish the store: the same object serves the next command.
  EXPECT_EQ(ValueText((*s)->Get("k")), "v");
}

// Lookup, both forms: a missing key is none, a server that cannot answer is
// an error (where Get fails alike for both).
TEST(RedisStorageOutageTest, LookupTellsAMissingKeyFromAServerThatCannotAnswer) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  Options o;
  o.Port = (*server)->Port();
  o.CommandTimeout = 100ms;
  auto s = Open(o);
  ASSERT_TRUE(s) << s.error().Text();
  Storage& store = **s;
  ASSERT_TRUE(store.Set("veltra:k", "v", 0ns));
  using Found = base::Result<std::optional<Value>>;
  // Waits for the callback, which refers to the local promise and so has to run before this
  // returns.
  auto lookupAsync = [&](std::string_view key) {
    std::promise<Found> answer;
    store.LookupAsync(key, [&](Found f) { answer.set_value(std::move(f)); });
    return answer.get_future().get();
  };
  // Gives the three outcomes different texts: an error, "none" for a missing key, or the value
  // itself.
  auto render = [](const Found& f) -> std::string {
    if (!f) return "error: " + f.error().Text();
    if (!f->has_value()) return "none";
    return *(*f)->Text();
  };

  for (const Found& f : {store.Lookup("veltra:k"), lookupAsync("veltra:k")}) {
    EXPECT_EQ(render(f), "v");
  }
  for (const Found& f : {store.Lookup("veltra:none"), lookupAsync("veltra:none")}) {
    EXPECT_EQ(render(f), "none");
  }
  (*server)->Pause();
  // Both lookups are finished before the loop body starts, as the list is built first, so both ran
  // against the paused server.
  for (const Found& f : {store.Lookup("veltra:k"), lookupAsync("veltra:k")}) {
    EXPECT_EQ(render(f), "error: storage unavailable: command timed out");
  }
  (*server)->Resume();
  (*server)->Stop();
  for (const Found& f : {store.Lookup("veltra:k"), lookupAsync("veltra:k")}) {
    // Compares only the start, since the rest depends on how the lost connection shows itself.
    EXPECT_TRUE(render(f).starts_with("error: storage unavailable: ")) << render(f);
  }
}

}  // namespace
}  // namespace veltra::storage::redis
