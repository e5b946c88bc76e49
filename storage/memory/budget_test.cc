// The memory budget of the in-memory store: what each write is charged, the
// writes it refuses, and that everything that removes an entry gives its
// charge back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/env/env.h"
#include "veltra/storage/memory/internal/memory.h"

namespace veltra::storage::memory::internal {
namespace {

using namespace std::chrono_literals;
using core::adapter::Value;
using platform::clock::ManualClock;

constexpr int64_t kSecond = 1'000'000'000;
constexpr size_t kOverhead = Storage::kEntryOverhead;

// What an entry of `key` and text `value` is charged.
size_t Cost(std::string_view key, std::string_view value) {
  // Worked out here rather than asked of the store, so a wrong charge shows up as a mismatch; "a"
  // with "0123456789" costs 1 + 10 + kOverhead.
  return key.size() + value.size() + kOverhead;
}

// Gives each test a store that two such entries fill to the last byte, on a clock that moves only
// when the test advances it.
class BudgetTest : public ::testing::Test {
 protected:
  // A budget of exactly two entries "a"/"0123456789".
  static constexpr size_t kBudget = 2 * (1 + 10 + kOverhead);

  BudgetTest() : clock_(std::make_shared<ManualClock>(1'700'000'000 * kSecond)) {
    env_.Clock = clock_;
    env_.Random = platform::env::Env::Default().Random;
    store_ = std::make_shared<Storage>(env_, Options{.MemoryBudget = kBudget});
  }

  std::shared_ptr<ManualClock> clock_;
  platform::env::Env env_;
  std::shared_ptr<Storage> store_;
};

TEST_F(BudgetTest, AWriteBeyondTheBudgetFailsAndChangesNothing) {
  ASSERT_TRUE(store_->Set("a", Value("0123456789"), 0ns));
  ASSERT_TRUE(store_->Set("b", Value("0123456789"), 0ns));
  EXPECT_EQ(store_->ChargedBytes(), kBudget);

  // Even this smaller entry, 2 bytes plus the overhead, must be refused, because the two writes
  // above left no room at all.
  auto full = store_->Set("c", Value("x"), 0ns);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "storage full");
  EXPECT_FALSE(store_->Exists("c"));
  EXPECT_EQ(store_->HeldCount(), 2u);
  EXPECT_EQ(store_->ChargedBytes(), kBudget);

  // Reads, expiry updates and deletes go on.
  EXPECT_EQ(*store_->Get("a")->Text(), "0123456789");
  EXPECT_TRUE(store_->Expire("a", 10s));
  EXPECT_TRUE(store_->Delete("c"));
}

// With "a" holding half the budget, "b" can have at most 10 bytes of text. An overwrite must be
// judged by the change in size: charging the new value in full beside the old one would refuse
// even the first case.
TEST_F(BudgetTest, OverwritingChargesTheDifference) {
  struct Case {
    const char* Name;
    std::string Value;
    bool Lands;
  };
  // The cases build on each other in this order. Shrinking to "abc" frees 7 bytes, and the next
  // case can only land if those 7 were given back; the last one needs 11 bytes where 10 fit.
  const Case cases[] = {
      {"same size", "abcdefghij", true},
      {"smaller", "abc", true},
      {"back to the full size", "0123456789", true},
      {"one byte more than fits", "0123456789X", false},
  };
  ASSERT_TRUE(store_->Set("a", Value("0123456789"), 0ns));
  ASSERT_TRUE(store_->Set("b", Value("0123456789"), 0ns));
  std::string held = "0123456789";
  for (const Case& c : cases) {
    EXPECT_EQ(store_->Set("b", Value(c.Value), 0ns).has_value(), c.Lands) << c.Name;
    // A refused write must leave the earlier value and its charge, so `held` moves on only when
    // the write lands.
    if (c.Lands) held = c.Value;
    EXPECT_EQ(*store_->Get("b")->Text(), held) << c.Name;
    EXPECT_EQ(store_->ChargedBytes(), Cost("a", "0123456789") + Cost("b", held)) << c.Name;
  }
  // SetIfExists is charged the same way.
  auto grown = store_->SetIfExists("b", Value("0123456789X"), 0ns);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().Text(), "storage full");
  EXPECT_EQ(store_->SetIfExists("b", Value("short"), 0ns), true);
  EXPECT_EQ(store_->ChargedBytes(), Cost("a", "0123456789") + Cost("b", "short"));
}

TEST_F(BudgetTest, EveryRemovalGivesItsChargeBack) {
  struct Case {
    const char* Name;
    // Returns void because ASSERT_TRUE inside the lambdas needs a function it can leave with a
    // plain return.
    void (*Remove)(Storage&, ManualClock&);
  };
  const Case cases[] = {
      {"delete", [](Storage& s, ManualClock&) { ASSERT_TRUE(s.Delete("a")); }},
      {"clear", [](Storage& s, ManualClock&) { ASSERT_TRUE(s.Clear()); }},
      {"expiry and sweep",
       [](Storage& s, ManualClock& c) {
         // Entries live for 1 second, so both are past their expiry here; the sweep is still
         // needed, since expiry alone does not give the charge back.
         c.AdvanceSeconds(5);
         s.Sweep();
       }},
  };
  for (const Case& c : cases) {
    // A new store for each case, so that room freed by one way of removal cannot help the next.
    // The clock is shared and stays advanced.
    Storage store(env_, Options{.MemoryBudget = kBudget});
    ASSERT_TRUE(store.Set("a", Value("0123456789"), 1s)) << c.Name;
    ASSERT_TRUE(store.Set("b", Value("0123456789"), 1s)) << c.Name;
    ASSERT_FALSE(store.Set("c", Value("0123456789"), 1s)) << c.Name;
    c.Remove(store, *clock_);
    // An upper bound, because the cases free different amounts: the delete leaves "b" charged,
    // while clear and the sweep remove both entries.
    EXPECT_LE(store.ChargedBytes(), kBudget - Cost("a", "0123456789")) << c.Name;
    EXPECT_TRUE(store.Set("c", Value("0123456789"), 0ns)) << c.Name;
  }
}

TEST_F(BudgetTest, AnExpiredEntryIsChargedUntilSweptOrReplaced) {
  ASSERT_TRUE(store_->Set("a", Value("0123456789"), 1s));
  ASSERT_TRUE(store_->Set("b", Value("0123456789"), 0ns));
  clock_->AdvanceSeconds(5);
  // The entry is already hidden from readers but still takes up its half of the budget, so the
  // write of "c" below finds no room.
  EXPECT_FALSE(store_->Exists("a"));
  EXPECT_FALSE(store_->Set("c", Value("0123456789"), 0ns));
  // Replacing the expired entry itself needs no more room.
  EXPECT_TRUE(store_->Set("a", Value("0123456789"), 0ns));
  EXPECT_EQ(store_->ChargedBytes(), kBudget);
}

TEST(BudgetSweeper, TheSweeperThreadFreesRoom) {
  auto clock = std::make_shared<ManualClock>(1'700'000'000 * kSecond);
  platform::env::Env env{clock, platform::env::Env::Default().Random};
  // The budget holds a single entry. "l" costs the same as "k", so it is refused until "k" has
  // been swept and fits exactly afterwards.
  Storage store(env, Options{.MemoryBudget = Cost("k", "v"), .SweepInterval = 1ms});
  ASSERT_TRUE(store.Set("k", Value("v"), 1s));
  ASSERT_FALSE(store.Set("l", Value("v"), 1s));
  clock->AdvanceSeconds(2);
  // Waits for the sweeper thread, not for any expiry: the clock is manual.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The deadline only keeps a stuck sweeper from hanging the test; the check after the loop
  // decides whether it passes.
  while (store.ChargedBytes() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(store.ChargedBytes(), 0u);
  EXPECT_TRUE(store.Set("l", Value("v"), 1s));
}

TEST(BudgetConcurrency, WritersOfManyThreadsNeverPassTheBudget) {
  constexpr size_t kBudget = 64 * 1024;
  Storage store(platform::env::Env::Default(), Options{.MemoryBudget = kBudget});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 2000; ++i) {
        // The thread number in the key keeps threads off each other's entries, so the budget is
        // what they compete for. Each key comes up four times: key 0 at i = 0, 500, 1000 and 1500,
        // where i % 3 is 0, 2, 1 and 0, so it is set, deleted and set twice more with lengths that
        // differ.
        const std::string key = std::to_string(t) + ":" + std::to_string(i % 500);
        if (i % 3 == 2) {
          store.Delete(key).IgnoreError();
        } else {
          // A refusal for lack of room is a normal outcome here, so the result is ignored; the
          // totals are checked after the threads end.
          store.Set(key, Value(std::string(static_cast<size_t>(i % 97), 'v')), 0ns).IgnoreError();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(store.ChargedBytes(), kBudget);
  // The charge is exactly that of what is held.
  size_t held = 0;
  // Read after the joins, when no writer can change the entries between the listing and the sum.
  const std::vector<std::string> keys = store.Keys("*").value();
  for (const std::string& k : keys) held += Cost(k, *store.Get(k)->Text());
  EXPECT_EQ(store.ChargedBytes(), held);
}

// What a long entry or an index really takes is charged: a 1 MiB key is
// more than its bytes (its pages), an index is charged like entries, and
// each gives exactly its charge back when it goes.
TEST_F(BudgetTest, LongEntriesAndIndexesAreChargedWhatTheyTake) {
  Storage store(env_, Options{.MemoryBudget = 64 << 20});
  const std::string id(1 << 20, 'i');
  const std::string key = "veltra:account:" + id + ":default";
  ASSERT_TRUE(store.Set(key, Value("token"), 0ns));
  const size_t entry = store.ChargedBytes();
  EXPECT_GE(entry, (key.size() + 5 + 4095) / 4096 * 4096);
  EXPECT_LE(entry, key.size() + 5 + 2 * 4096);

  const std::string indexKey = "veltra:tokens:" + id;
  ASSERT_TRUE(store.IndexAdd(indexKey, "t1", 60s));
  const size_t index = store.ChargedBytes() - entry;
  EXPECT_GE(index, indexKey.size());
  // Members beyond the small form: each charged, the map too.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store.IndexAdd(indexKey, "member-of-the-index-" + std::to_string(i), 60s));
  }
  EXPECT_GE(store.ChargedBytes() - entry - index, 200 * 32u);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store.IndexRemove(indexKey, "member-of-the-index-" + std::to_string(i)));
  }
  // What is left is charged as it is: the map keeps its room.
  EXPECT_GE(store.ChargedBytes(), entry + index);
  ASSERT_TRUE(store.IndexRemove(indexKey, "t1"));
  EXPECT_EQ(store.ChargedBytes(), entry);
  ASSERT_TRUE(store.Delete(key));
  EXPECT_EQ(store.ChargedBytes(), 0u);
}

TEST_F(BudgetTest, AnIndexBeyondTheBudgetIsRefusedAndEveryRemovalGivesItBack) {
  Storage store(env_, Options{.MemoryBudget = 16384});
  size_t added = 0;
  base::Status st = base::Ok();
  for (; added < 1000; ++added) {
    st = store.IndexAdd("idx", "member-" + std::to_string(added), 1s);
    if (!st) break;
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "storage full");
  EXPECT_GT(added, 20u);
  EXPECT_LE(store.ChargedBytes(), 16384u);
  auto members = store.IndexMembers("idx");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), added);  // the refused member is not there
  // A renewal of a member already there needs no room.
  auto renewed = store.IndexRenew("idx", "member-0", 1s);
  ASSERT_TRUE(renewed && *renewed);

  const struct {
    const char* Name;
    void (*Remove)(Storage&, ManualClock&);
  } removals[] = {
      {"trim", [](Storage& s, ManualClock&) { ASSERT_TRUE(s.IndexTrim("idx", 0, "")); }},
      {"delete", [](Storage& s, ManualClock&) { ASSERT_TRUE(s.Delete("idx")); }},
      {"clear", [](Storage& s, ManualClock&) { ASSERT_TRUE(s.Clear()); }},
      {"expiry and sweep",
       [](Storage& s, ManualClock& c) {
         c.AdvanceSeconds(5);
         s.Sweep();
       }},
  };
  for (const auto& r : removals) {
    Storage fresh(env_, Options{.MemoryBudget = 16384});
    for (size_t i = 0; i < added; ++i) {
      ASSERT_TRUE(fresh.IndexAdd("idx", "member-" + std::to_string(i), 1s)) << r.Name;
    }
    r.Remove(fresh, *clock_);
    EXPECT_EQ(fresh.ChargedBytes(), 0u) << r.Name;
  }
}

// Sessions live as long as their account's tokens: once every token has
// expired (or was logged out) and the sweeper ran, the whole budget is
// free again, long ids or short.
TEST_F(BudgetTest, ExpiredAccountsGiveTheWholeBudgetBack) {
  auto store = std::make_shared<Storage>(env_, Options{.MemoryBudget = 64 << 20});
  auto cfg = core::config::DefaultConfig();
  cfg->Timeout = 7200;
  auto mgr = core::manager::NewManager(store, cfg, env_);
  for (size_t length : {8u, 4096u, 1u << 20}) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 8; ++i) {
      std::string id(length, 'a');
      id.replace(0, std::to_string(i).size(), std::to_string(i));
      auto token = mgr->Login(id);
      ASSERT_TRUE(token) << token.error().Text();
      tokens.push_back(*token);
    }
    for (size_t i = 0; i < tokens.size(); i += 2) ASSERT_TRUE(mgr->LogoutByToken(tokens[i]));
    EXPECT_GT(store->ChargedBytes(), 0u);
    clock_->AdvanceSeconds(7202);
    store->Sweep();
    EXPECT_EQ(store->ChargedBytes(), 0u) << length;
    EXPECT_EQ(store->HeldCount(), 0u) << length;
  }
}

TEST(BudgetDefault, AQuarterOfPhysicalMemory) {
  const size_t budget = DefaultMemoryBudget();
  const size_t physical =
      static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_GT(budget, 0u);
  EXPECT_LE(budget, physical / 4);
  // One page of slack allows for rounding down to whole pages: with 1001 pages of 4096 bytes, a
  // quarter is 1025024 bytes, and 250 whole pages are 1024000.
  EXPECT_GE(budget, physical / 4 - static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

}  // namespace
}  // namespace veltra::storage::memory::internal
