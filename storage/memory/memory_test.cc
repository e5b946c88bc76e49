#include "veltra/storage/memory/internal/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "veltra/core/adapter/testing/storage_contract.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/env/env.h"

namespace veltra::storage::memory::internal {
namespace {

using namespace std::chrono_literals;
using core::adapter::Duration;
using core::adapter::Value;
using core::adapter::testing::ContractStores;
using core::adapter::testing::StorageContract;
using platform::clock::ManualClock;
using ::testing::UnorderedElementsAre;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();

INSTANTIATE_TEST_SUITE_P(Memory, StorageContract,
                         ContractStores("memory", [] { return NewStorage(); }));

// A store on a manual clock set to a whole second in 2023.
class MemoryStoreTest : public ::testing::Test {
 protected:
  // The start lies on a whole second, so expected times need no fraction: 10s set at T is gone at
  // T + 11 s.
  MemoryStoreTest() : clock_(std::make_shared<ManualClock>(1'700'000'000 * kSecond)) {
    // The clock is shared with the store, so moving clock_ in a test moves the store's time too.
    env_.Clock = clock_;
    env_.Random = platform::env::Env::Default().Random;
    store_ = std::make_shared<Storage>(env_);
  }

  // Folds errors and non-text values into marked strings, so one EXPECT_EQ covers success and
  // content, and a failure prints the store's own error.
  std::string textUnder(std::string_view key) {
    auto got = store_->Get(key);
    if (!got) return "<error: " + got.error().Text() + ">";
    return got->IsText() ? *got->Text() : "<not text>";
  }

  // Get tells an expired entry from a missing one, so its error text shows which state a key is
  // in.
  std::string getError(std::string_view key) {
    auto got = store_->Get(key);
    return got ? "<no error>" : got.error().Text();
  }

  std::shared_ptr<ManualClock> clock_;
  platform::env::Env env_;
  std::shared_ptr<Storage> store_;
};

// One row: a duration applied at SetAt and the instants on either side of the expiry. Where GoneAt
// is set, it is LiveUntil + 1.
struct TimeCase {
  const char* Name;
  int64_t SetAt;                  // ns since the epoch
  int64_t Duration;               // ns
  int64_t LiveUntil;              // the last instant (ns) at which the entry is live
  std::optional<int64_t> GoneAt;  // the first instant it is expired; none if never
};

// Both Set and Expire turn a duration into the same expiration second.
TEST_F(MemoryStoreTest, ExpiryFollowsTheWholeSecondAfterNowPlusDuration) {
  // The expiration second is now plus the duration, cut to whole seconds, and the entry lives to
  // the end of that second. At t + 0.7 s, half a second gives t + 1.2 s, hence second t + 1 and a
  // last live instant of t + 2 s - 1 ns. At t + 0.2 s, adding 0.7 s stays in second t, so the
  // entry is gone at t + 1 s.
  const int64_t t = 1'700'000'000 * kSecond;
  const TimeCase cases[] = {
      {"half a second at .7 lives through the next second", t + 700'000'000, 500'000'000,
       t + 2 * kSecond - 1, t + 2 * kSecond},
      {"one nanosecond at a whole second lives through that second", t, 1, t + kSecond - 1,
       t + kSecond},
      {"one nanosecond carries into the next second", t + kSecond - 1, 1, t + 2 * kSecond - 1,
       t + 2 * kSecond},
      {"fractions below one second add no second", t + 200'000'000, 700'000'000, t + kSecond - 1,
       t + kSecond},
      {"fractions of exactly one second add one", t + 300'000'000, 700'000'000, t + 2 * kSecond - 1,
       t + 2 * kSecond},
      {"whole seconds", t, 2 * kSecond, t + 3 * kSecond - 1, t + 3 * kSecond},
      {"the largest duration does not wrap around", t, kMaxNanos, kMaxNanos, std::nullopt},
      {"zero never expires", t, 0, kMaxNanos, std::nullopt},
      {"negative never expires", t, -1, kMaxNanos, std::nullopt},
      {"the most negative never expires", t, std::numeric_limits<int64_t>::min(), kMaxNanos,
       std::nullopt},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Rows reuse the same keys and the clock is set back between them, so each row starts from an
    // empty store.
    ASSERT_TRUE(store_->Clear());
    clock_->SetNanos(c.SetAt);
    ASSERT_TRUE(store_->Set("set", Value("v"), Duration(c.Duration)));
    // Stored without an expiry first, so what the checks see under this key is the work of Expire
    // alone.
    ASSERT_TRUE(store_->Set("expire", Value("w"), 0ns));
    ASSERT_TRUE(store_->Expire("expire", Duration(c.Duration)));

    for (const char* key : {"set", "expire"}) {
      SCOPED_TRACE(key);
      auto ttl = store_->TTL(key);
      ASSERT_TRUE(ttl) << ttl.error().Text();
      if (!c.GoneAt) {
        // Two kinds of row have no GoneAt: a duration too large to add, for which TTL answers the
        // largest Duration, and zero or negative ones, for which it answers kNoExpiry.
        EXPECT_EQ(*ttl, c.Duration > 0 ? Duration::max() : Storage::kNoExpiry);
      } else {
        // TTL counts to the end of the expiration second, not to now plus the duration: half a
        // second set at t + 0.7 s answers 1.3 s.
        EXPECT_EQ(*ttl, Duration(*c.GoneAt - c.SetAt));
      }
    }

    clock_->SetNanos(c.LiveUntil);
    for (const char* key : {"set", "expire"}) {
      SCOPED_TRACE(key);
      EXPECT_TRUE(store_->Exists(key));
      EXPECT_TRUE(store_->Get(key));
      if (c.GoneAt) {
        auto ttl = store_->TTL(key);
        ASSERT_TRUE(ttl) << ttl.error().Text();
        EXPECT_EQ(*ttl, 1ns);
      }
    }
    EXPECT_THAT(*store_->Keys("*"), UnorderedElementsAre("set", "expire"));
    // A sweep must use the same bound as the readers, or it would remove entries that are still
    // live.
    store_->Sweep();
    EXPECT_EQ(store_->HeldCount(), 2u);

    if (!c.GoneAt) continue;
    clock_->SetNanos(*c.GoneAt);
    for (std::string key : {"set", "expire"}) {
      SCOPED_TRACE(key);
      EXPECT_FALSE(store_->Exists(key));
      // Get reports the entry as expired, whereas TTL below reports the same key as not found.
      EXPECT_EQ(getError(key), "key expired: " + key);
      auto ttl = store_->TTL(key);
      ASSERT_FALSE(ttl);
      EXPECT_EQ(ttl.error().Text(), "key not found: " + key);
    }
    EXPECT_TRUE(store_->Keys("*")->empty());
    EXPECT_EQ(store_->HeldCount(), 2u);  // hidden, not removed
  }
}

TEST_F(MemoryStoreTest, ErrorTextsEndWithTheKeyVerbatim) {
  // The keys include the empty one, one containing the message's own ": " separator, format
  // characters, and one with a NUL, which needs the explicit length because the plain constructor
  // would stop there.
  for (std::string key : {std::string("k"), std::string(""), std::string("a: b c"),
                          std::string("quote\" back\\slash %s %w"), std::string("nul\0!", 5)}) {
    SCOPED_TRACE(::testing::PrintToString(key));
    EXPECT_EQ(getError(key), "key not found: " + key);
    ASSERT_TRUE(store_->Set(key, Value("v"), 1s));
    // An entry set with 1s at T lives through second T + 1, so two seconds later is the first
    // instant it is expired.
    clock_->AdvanceSeconds(2);
    EXPECT_EQ(getError(key), "key expired: " + key);
    EXPECT_EQ(store_->Expire("other" + key, 1s).error().Text(), "key not found: other" + key);
  }
}

TEST_F(MemoryStoreTest, ExpiredEntriesStayHeldUntilASweepRemovesExactlyThem) {
  // With the start at T, "soon" is gone at T + 11 s, "later" at T + 101 s and "this second" at T +
  // 1 s.
  ASSERT_TRUE(store_->Set("soon", Value("1"), 10s));
  ASSERT_TRUE(store_->Set("later", Value("2"), 100s));
  ASSERT_TRUE(store_->Set("zero", Value("3"), 0ns));
  ASSERT_TRUE(store_->Set("negative", Value("4"), -5s));
  // Its expiration second is the current one: live, so no pass may take it.
  ASSERT_TRUE(store_->Set("this second", Value("5"), 1ns));

  store_->Sweep();
  EXPECT_EQ(store_->HeldCount(), 5u);

  clock_->AdvanceSeconds(11);
  EXPECT_FALSE(store_->Exists("soon"));
  EXPECT_EQ(store_->HeldCount(), 5u);  // readers never remove
  // At T + 11 s both "soon" and "this second" are past their second, so five held entries become
  // three and their errors change from expired to not found.
  store_->Sweep();
  EXPECT_EQ(store_->HeldCount(), 3u);
  EXPECT_EQ(getError("soon"), "key not found: soon");
  EXPECT_EQ(getError("this second"), "key not found: this second");
  EXPECT_EQ(textUnder("later"), "2");

  clock_->AdvanceSeconds(1'000'000);
  store_->Sweep();
  EXPECT_EQ(store_->HeldCount(), 2u);
  EXPECT_EQ(textUnder("zero"), "3");
  EXPECT_EQ(textUnder("negative"), "4");
}

TEST_F(MemoryStoreTest, ExpireBringsBackAnExpiredEntryWithItsValue) {
  ASSERT_TRUE(store_->Set("k", Value("old"), 10s));
  clock_->AdvanceSeconds(20);
  EXPECT_EQ(getError("k"), "key expired: k");
  // Expired is "gone" for callers: the same kind as a missing key.
  EXPECT_EQ(store_->Get("k").error().Code(), base::ErrorCode::kNotFound);
  auto looked = store_->Lookup("k");
  ASSERT_TRUE(looked) << looked.error().Text();
  EXPECT_FALSE(looked->has_value());

  ASSERT_TRUE(store_->Expire("k", 30s));
  EXPECT_EQ(textUnder("k"), "old");
  EXPECT_EQ(*store_->TTL("k"), 31s);  // the clock stands on a whole second

  clock_->AdvanceSeconds(40);
  EXPECT_FALSE(store_->Exists("k"));
  ASSERT_TRUE(store_->Expire("k", 0ns));
  EXPECT_EQ(textUnder("k"), "old");
  clock_->AdvanceSeconds(1'000'000);
  store_->Sweep();
  EXPECT_EQ(textUnder("k"), "old");
}

TEST_F(MemoryStoreTest, WritesOnAnExpiredEntry) {
  // Leaves `key` held but expired. An ASSERT in here ends only the lambda, not the test, and needs
  // it to return void.
  auto expired = [&](const char* key) {
    ASSERT_TRUE(store_->Set(key, Value("old"), 1s));
    clock_->AdvanceSeconds(2);
    ASSERT_FALSE(store_->Exists(key));
  };

  expired("set");
  ASSERT_TRUE(store_->Set("set", Value("new"), 0ns));
  EXPECT_EQ(textUnder("set"), "new");

  expired("delete");
  ASSERT_TRUE(store_->Delete("delete"));
  EXPECT_EQ(getError("delete"), "key not found: delete");

  // SetIfExists treats it as missing and leaves it as it is.
  expired("if exists");
  EXPECT_FALSE(*store_->SetIfExists("if exists", Value("new"), 0ns));
  EXPECT_EQ(getError("if exists"), "key expired: if exists");
  // Bringing the entry back shows that the refused write left the old value in place.
  ASSERT_TRUE(store_->Expire("if exists", 0ns));
  EXPECT_EQ(textUnder("if exists"), "old");

  // Held are "set" and "if exists". The expired entry added next makes Clear face live and expired
  // entries together.
  EXPECT_EQ(store_->HeldCount(), 2u);
  expired("clear");
  ASSERT_TRUE(store_->Clear());
  EXPECT_EQ(store_->HeldCount(), 0u);
}

TEST_F(MemoryStoreTest, ValueIsKeptAsHanded) {
  struct Opaque {
    int N;
  };
  // An arbitrary C++ object must come out with the same type and contents; std::any_cast below
  // would throw for another type.
  ASSERT_TRUE(store_->Set("object", Value::Other(std::any(Opaque{7})), 0ns));
  auto got = store_->Get("object");
  ASSERT_TRUE(got);
  ASSERT_NE(got->Other(), nullptr);
  EXPECT_EQ(std::any_cast<Opaque>(*got->Other()).N, 7);

  ASSERT_TRUE(store_->Set("none", Value(), 0ns));
  auto none = store_->Get("none");
  ASSERT_TRUE(none);
  // An empty Value is a stored value: Get succeeds and HasValue is false, unlike for a missing
  // key.
  EXPECT_FALSE(none->HasValue());
}

// Keys and values of every length class the entry's header encodes: below
// 128 bytes, below 16 KiB and beyond; each is read back exactly, and a
// replacement of another length class takes the old one's place.
TEST_F(MemoryStoreTest, KeysAndValuesOfEveryLengthComeBackExactly) {
  const size_t lengths[] = {0, 1, 127, 128, 300, 16383, 16384, 70000};
  for (size_t k : lengths) {
    for (size_t v : lengths) {
      const std::string key = "len:" + std::to_string(k) + ":" + std::string(k, 'k');
      // The letter depends on the length: 127 % 26 = 23 gives 'x' and 128 % 26 = 24 gives 'y', so
      // a stale value cannot pass for the new one.
      const std::string value(v, static_cast<char>('a' + v % 26));
      ASSERT_TRUE(store_->Set(key, Value(value), 0ns));
      ASSERT_EQ(textUnder(key), value) << k << " " << v;
      const std::string whole(k, 'w');  // no prefix
      // From the second v on this replaces an existing entry, and the added character also carries
      // 127 to 128 and 16383 to 16384, into the next class.
      ASSERT_TRUE(store_->Set(whole, Value(value + "!"), 0ns));
      ASSERT_EQ(textUnder(whole), value + "!") << k << " " << v;
    }
  }
  // The key does not contain v, so all rounds for k = 300 wrote this one key.
  auto listed = store_->Keys("len:300:*");
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, UnorderedElementsAre("len:300:" + std::string(300, 'k')));
}

// Keys share their "app:kind:" prefixes with many others; every key is still
// found, told apart from its neighbours and listed whole, also once no room
// is left for new prefixes (keys are then kept whole).
TEST_F(MemoryStoreTest, KeysWithSharedPrefixesStayDistinct) {
  const std::string longPrefix(40, 'p');
  // Near misses on purpose: empty segments, keys ending in the separator, keys that are prefixes
  // of others, an overlong segment and NUL bytes. All must be distinct, because HeldCount is
  // compared with their number.
  std::vector<std::string> keys = {
      "",
      ":",
      "::",
      "a:",
      "a:b",
      "a:b:",
      "a:b:c",
      "a:bc",
      "a:b:cc",
      "ab::c",
      "veltra:token:x",
      "veltra:token:",
      "veltra:tokens:x",
      "veltra:token:x:y",
      longPrefix + ":a:b",
      "a:" + longPrefix + ":b",
      std::string("n\0ul:\0:", 7) + "z",
  };
  for (int i = 0; i < 300; ++i) {  // more prefixes than the table holds
    keys.push_back("ns" + std::to_string(i) + ":kind:" + std::to_string(i));
    keys.push_back("ns" + std::to_string(i) + ":kind:");
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(store_->Set(keys[i], Value("v" + std::to_string(i)), 0ns));
  }
  EXPECT_EQ(store_->HeldCount(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(textUnder(keys[i]), "v" + std::to_string(i)) << keys[i];
  }
  EXPECT_EQ(getError("a:b:c:"), "key not found: a:b:c:");
  EXPECT_EQ(getError("veltra:token:y"), "key not found: veltra:token:y");
  // Stored were "ns0:kind:" and "ns0:kind:0"; the form without the last colon is another key.
  EXPECT_FALSE(store_->Exists("ns0:kind"));

  auto listed = store_->Keys("*");
  ASSERT_TRUE(listed);
  // Sorting both sides leaves the listing order open, while a key listed twice or cut short still
  // fails the comparison.
  std::vector<std::string> want = keys, got = *listed;
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // Deleting every other key checks that neighbours with the same prefix survive.
  for (size_t i = 0; i < keys.size(); i += 2) ASSERT_TRUE(store_->Delete(keys[i]));
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(store_->Exists(keys[i]), i % 2 == 1) << keys[i];
  }
}

TEST(MemoryStoreLifetime, SweeperThreadRemovesExpiredEntries) {
  auto clock = std::make_shared<ManualClock>(1'700'000'000 * kSecond);
  platform::env::Env env{clock, platform::env::Env::Default().Random};
  auto store = std::make_shared<Storage>(env, 1ms);
  ASSERT_TRUE(store->Set("expired", Value("1"), 1s));
  ASSERT_TRUE(store->Set("live", Value("2"), 0ns));
  clock->AdvanceSeconds(2);

  // Waits for the sweeper thread, not for any expiry: the clock is manual.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // HeldCount is polled because reads hide the expired entry even before it is removed. The
  // deadline turns an idle sweeper into a failed check instead of a hang.
  while (store->HeldCount() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(store->HeldCount(), 1u);
  EXPECT_TRUE(store->Exists("live"));
}

TEST(MemoryStoreLifetime, LastReferenceStopsTheSweeperAtOnce) {
  // Each store's sweeper would otherwise sleep for a minute; a destructor
  // that waited for it could not finish this loop within the bound.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    std::shared_ptr<core::adapter::Storage> store = NewStorage();
    EXPECT_EQ(store.use_count(), 1);  // the sweeper holds no reference
    ASSERT_TRUE(store->Set("k", Value("v"), 1s));
    std::weak_ptr<core::adapter::Storage> weak = store;
    // Runs the destructor on this thread, and the sweeper has to be finished with as part of it.
    store.reset();
    EXPECT_TRUE(weak.expired());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(MemoryStoreConstruction, BadArgumentsAreFaults) {
  platform::env::Env noClock{nullptr, nullptr};
  // The variable name is needed: Storage(noClock) as a statement would be read as declaring a
  // variable called noClock.
  EXPECT_THROW(Storage store(noClock), base::Fault);
  for (std::chrono::nanoseconds interval : {Duration(0ns), Duration(-1s)}) {
    EXPECT_THROW(Storage store(platform::env::Env::Default(), interval), base::Fault);
  }
}

// A value whose copy takes a while, so that each Get holds the shared lock
// long enough for the readers' holds to overlap without a gap.
struct SlowToCopy {
  int Generation = 0;
  explicit SlowToCopy(int g) : Generation(g) {}
  SlowToCopy(SlowToCopy&&) = default;
  SlowToCopy(const SlowToCopy& other) : Generation(other.Generation) {
    // Spinning holds for at least 200 us without depending on how coarse the system's sleep is.
    const auto until = std::chrono::steady_clock::now() + 200us;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
};

// A steady stream of readers cannot keep writers out: once a writer waits,
// readers arriving after it wait behind it. (With a reader-preferring lock
// the readers here hold the lock without a break and the writer starves.)
TEST(MemoryStoreConcurrency, WritersGetThroughAStreamOfReaders) {
  auto store = std::make_shared<Storage>(platform::env::Env::Default());
  ASSERT_TRUE(store->Set("k", Value::Other(std::any(SlowToCopy(0))), 0ns));
  std::atomic<bool> stop{false};
  std::atomic<int> reading{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&, i] {
      // The main thread waits until all six have counted themselves, so the writer starts against
      // readers already running.
      reading.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
        store->Get("k").IgnoreError();
        if (i % 3 == 0) (void)store->Exists("k");
      }
    });
  }
  while (reading.load() < 6) std::this_thread::yield();
  std::this_thread::sleep_for(5ms);  // let the readers' holds overlap

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 10; ++i) {
      // Four separate writing calls a round make forty that have to get past the readers. The 100
      // s expiry keeps "k" live for the final check.
      store->Set("k", Value::Other(std::any(SlowToCopy(i))), 0ns).IgnoreError();
      store->Expire("k", 100s).IgnoreError();
      store->Delete("other").IgnoreError();
      store->Sweep();
    }
    done.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls instead of joining, as a join would never return while the writer starves.
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Read before the readers stop: a starved writer would finish once they are gone and hide the
  // failure.
  const bool writerFinished = done.load();
  stop.store(true);
  for (auto& t : readers) t.join();
  writer.join();
  EXPECT_TRUE(writerFinished) << "the writer waited behind the readers for 20 s";
  auto got = store->Get("k");
  ASSERT_TRUE(got);
  // The cast to a const reference avoids another slow copy. Generation 10 is the last round's
  // write.
  EXPECT_EQ(std::any_cast<const SlowToCopy&>(*got->Other()).Generation, 10);
}

// Every operation at once from several threads, the clock moving and the
// sweeper running; run under ThreadSanitizer.
TEST(MemoryStoreConcurrency, MixedOperationsStayConsistent) {
  auto clock = std::make_shared<ManualClock>(1'700'000'000 * kSecond);
  platform::env::Env env{clock, platform::env::Env::Default().Random};
  auto store = std::make_shared<Storage>(env, 1ms);
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "own:" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string shared = "shared:" + std::to_string(i % 16);
        // Adding t starts the threads at different operations: in round 0 thread 0 sets while
        // thread 7 sweeps.
        switch ((i + t) % 9) {
          case 0:
            // Here i + t is a multiple of 9, so i % 3 is fixed for a thread: thread 0 uses 0 s (no
            // expiry), thread 1 uses 2 s and thread 2 uses 1 s.
            store->Set(shared, Value(shared), Duration((i % 3) * kSecond)).IgnoreError();
            break;
          case 1:
            store->Get(shared).IgnoreError();
            break;
          case 2:
            (void)store->Exists(shared);
            break;
          case 3:
            store->Expire(shared, 2s).IgnoreError();
            break;
          case 4:
            store->SetIfExists(shared, Value(shared), 1s).IgnoreError();
            break;
          case 5:
            store->Delete(shared).IgnoreError();
            break;
          case 6:
            store->Keys("shared:*").IgnoreError();
            store->TTL(shared).IgnoreError();
            break;
          case 7:
            clock->AdvanceNanos(kSecond / 10);
            store->Sweep();
            break;
          case 8: {
            // Only this thread writes its own key, and it never expires.
            std::string value = std::to_string(i);
            store->Set(own, Value(value), 0ns).IgnoreError();
            auto got = store->Get(own);
            if (!got || *got->Text() != value) wrong.fetch_add(1);
            break;
          }
        }
        // Whatever a shared key holds is the text it was set with.
        auto got = store->Get(shared);
        if (got && *got->Text() != shared) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each thread reaches case 8 within its first nine rounds, and its key has no expiry, so no
  // sweep or clock step may have taken it.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(store->Exists("own:" + std::to_string(t)));
}

// Members follow the same rule as entries: added at T, "short" is gone at T + 3 s and "long" at T
// + 6 s. The whole index counts as one held entry.
TEST_F(MemoryStoreTest, IndexMembersExpireEachAtItsOwnSecond) {
  ASSERT_TRUE(store_->IndexAdd("idx", "short", 2s));
  ASSERT_TRUE(store_->IndexAdd("idx", "long", 5s));
  ASSERT_TRUE(store_->IndexAdd("idx", "forever", 0s));
  clock_->AdvanceSeconds(2);  // "short" is in its last live second
  EXPECT_THAT(*store_->IndexMembers("idx"), UnorderedElementsAre("short", "long", "forever"));
  clock_->AdvanceSeconds(1);
  EXPECT_THAT(*store_->IndexMembers("idx"), UnorderedElementsAre("long", "forever"));
  auto renewed = store_->IndexRenew("idx", "short", 10s);  // expired: not brought back
  ASSERT_TRUE(renewed);
  EXPECT_FALSE(*renewed);
  ASSERT_TRUE(store_->IndexRemove("idx", "forever"));
  clock_->AdvanceSeconds(3);
  EXPECT_TRUE(store_->IndexMembers("idx")->empty());
  EXPECT_FALSE(store_->Exists("idx"));
  EXPECT_EQ(store_->HeldCount(), 1u);  // held until a sweep
  store_->Sweep();
  EXPECT_EQ(store_->HeldCount(), 0u);
}

TEST_F(MemoryStoreTest, GetDeleteOfAnExpiredEntryAnswersNothing) {
  ASSERT_TRUE(store_->Set("k", Value("v"), 1s));
  clock_->AdvanceSeconds(2);
  // An expired entry counts as absent, which is a successful empty answer and not an error, yet it
  // is removed without a sweep.
  auto got = store_->GetDelete("k");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(store_->HeldCount(), 0u);
}

}  // namespace
}  // namespace veltra::storage::memory::internal
