// The contract of the atomic take, the conditional expiry and the indexes.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "veltra/core/adapter/testing/storage_contract.h"

namespace veltra::core::adapter::testing {

// The empty body is enough: ContractStores calls it, which makes the linker keep this object file
// and with it the static initializers that register the tests below.
void LinkIndexContract() {}

namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// ASSERT macros need a void function, so a failed call is recorded with EXPECT and answered with
// an empty list. An IsEmpty check on that list then holds, but the test has already failed.
std::vector<std::string> Members(Storage& store, std::string_view key) {
  auto members = store.IndexMembers(key);
  EXPECT_TRUE(members) << members.error().Text();
  return members.value_or(std::vector<std::string>{});
}

TEST_P(StorageContract, GetDeleteTakesTheValueOnce) {
  ASSERT_TRUE(store_->Set("k", Value("v"), 0ns));
  auto first = store_->GetDelete("k");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(*(*first)->Text(), "v");
  EXPECT_FALSE(store_->Exists("k"));
  // Once taken, the key gives a successful empty answer rather than the kNotFound error that Get
  // reports.
  auto second = store_->GetDelete("k");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->has_value());
  auto missing = store_->GetDelete("never");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// The take must be atomic: a store that did a Get and then a Delete could hand the value to two
// threads.
TEST_P(StorageContract, GetDeleteHasOneWinnerUnderARace) {
  ASSERT_TRUE(store_->Set("nonce", Value("1"), 60s));
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto got = store_->GetDelete("nonce");
      // Failed calls do not count as wins, so if every call failed the total would be 0 and the
      // check below would catch it.
      if (got && got->has_value()) winners.fetch_add(1);
    });
  }
  // The threads hold references to winners and the fixture, so they must end before the test
  // returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_P(StorageContract, ExpireIfHoldsOnlyWhileTheTextIsThere) {
  ASSERT_TRUE(store_->Set("map", Value("token-1"), 60s));
  // The three misses come before the match because the match makes the entry permanent. "token-"
  // and "" check that a prefix or an empty text does not pass for the whole value.
  const struct {
    std::string_view Expected;
    bool Want;
  } cases[] = {{"token-2", false}, {"token-", false}, {"", false}, {"token-1", true}};
  for (const auto& c : cases) {
    // A different text is a successful false, not an error.
    auto r = store_->ExpireIfHolds("map", c.Expected, 0ns);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.Want) << c.Expected;
  }
  auto ttl = store_->TTL("map");
  ASSERT_TRUE(ttl);
  EXPECT_EQ(*ttl, Storage::kNoExpiry);  // the matching call made it permanent

  // The entry is permanent by now, so this shows that a match can also give an expiry back; 31s
  // below is the 30s plus a second for rounding.
  auto back = store_->ExpireIfHolds("map", "token-1", 30s);
  ASSERT_TRUE(back && *back);
  ttl = store_->TTL("map");
  ASSERT_TRUE(ttl);
  EXPECT_GT(*ttl, 0ns);
  EXPECT_LE(*ttl, 31s);

  auto missing = store_->ExpireIfHolds("gone", "token-1", 30s);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(store_->Exists("gone"));
}

TEST_P(StorageContract, IndexAddsRemovesAndLists) {
  // Listing an index that was never made is an empty success, and the listing must not create the
  // key.
  EXPECT_THAT(Members(*store_, "idx"), IsEmpty());
  EXPECT_FALSE(store_->Exists("idx"));
  ASSERT_TRUE(store_->IndexAdd("idx", "a", 60s));
  ASSERT_TRUE(store_->IndexAdd("idx", "b", 0ns));
  ASSERT_TRUE(store_->IndexAdd("idx", "a", 120s));  // again: one member
  // A second index, to show that adding and removing touch only the index that is named.
  ASSERT_TRUE(store_->IndexAdd("other", "c", 60s));
  EXPECT_THAT(Members(*store_, "idx"), UnorderedElementsAre("a", "b"));
  EXPECT_TRUE(store_->Exists("idx"));

  ASSERT_TRUE(store_->IndexRemove("idx", "a"));
  // Removing an absent member, or from an absent index, succeeds and changes nothing.
  ASSERT_TRUE(store_->IndexRemove("idx", "never there"));
  ASSERT_TRUE(store_->IndexRemove("no index", "a"));
  EXPECT_THAT(Members(*store_, "idx"), UnorderedElementsAre("b"));
  EXPECT_THAT(Members(*store_, "other"), UnorderedElementsAre("c"));

  ASSERT_TRUE(store_->IndexRemove("idx", "b"));
  EXPECT_THAT(Members(*store_, "idx"), IsEmpty());
  EXPECT_FALSE(store_->Exists("idx"));  // the last member took the key with it
}

TEST_P(StorageContract, ApplyAddsIndexMembersInOrderWithTheOtherWrites) {
  // For kIndexAdd, Key names the index and Payload carries the member's text. The delete of "rec"
  // comes last, so the record survives if the batch is reordered to run deletes first.
  Write writes[] = {
      {.Op = Write::Kind::kSet, .Key = "rec", .Payload = Value("r"), .Expiration = 60s},
      {.Op = Write::Kind::kIndexAdd, .Key = "idx", .Payload = Value("a"), .Expiration = 60s},
      {.Op = Write::Kind::kIndexAdd, .Key = "idx", .Payload = Value("b"), .Expiration = 0ns},
      {.Op = Write::Kind::kIndexAdd, .Key = "idx", .Payload = Value("a"), .Expiration = 120s},
      {.Op = Write::Kind::kDelete, .Key = "rec", .Payload = {}, .Expiration = {}},
  };
  const std::vector<base::Status> results = store_->Apply(writes);
  ASSERT_EQ(results.size(), std::size(writes));
  for (const base::Status& st : results) EXPECT_TRUE(st) << st.error().Text();
  EXPECT_THAT(Members(*store_, "idx"), UnorderedElementsAre("a", "b"));
  EXPECT_FALSE(store_->Exists("rec"));  // the delete came after the set
  // A member added by a batch must be as good as one from IndexAdd, so the single operation has to
  // find it.
  auto renewed = store_->IndexRenew("idx", "a", 60s);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_TRUE(*renewed);

  // "a" was added twice, yet one removal must be enough; a second copy would keep the key alive
  // past the next two removals.
  ASSERT_TRUE(store_->IndexRemove("idx", "a"));
  ASSERT_TRUE(store_->IndexRemove("idx", "b"));
  EXPECT_FALSE(store_->Exists("idx"));
}

TEST_P(StorageContract, ApplyReadsTakesAndUnindexesManyKeysInOneBatch) {
  // Keys far apart, so that a store spread over servers has them on several.
  const std::string keys[] = {"batch:a", "batch:b", "batch:c", "batch:{x}d", "batch:e"};
  for (const std::string& k : keys) ASSERT_TRUE(store_->Set(k, Value("v-" + k), 60s));
  ASSERT_TRUE(store_->IndexAdd("idx", "m1", 60s));
  ASSERT_TRUE(store_->IndexAdd("idx", "m2", 60s));
  // The store writes each answer through the Into pointer, so this array must outlive Apply. There
  // are seven places for eight writes, as the index removal reads nothing.
  Value got[7];
  Write writes[] = {
      {.Op = Write::Kind::kGet, .Key = keys[0], .Into = &got[0]},
      {.Op = Write::Kind::kGetDelete, .Key = keys[1], .Into = &got[1]},
      {.Op = Write::Kind::kGet, .Key = "batch:missing", .Into = &got[2]},
      {.Op = Write::Kind::kGetDelete, .Key = "batch:gone", .Into = &got[3]},
      {.Op = Write::Kind::kGet, .Key = keys[3], .Into = &got[4]},
      {.Op = Write::Kind::kIndexRemove, .Key = "idx", .Payload = Value("m1")},
      {.Op = Write::Kind::kGetDelete, .Key = keys[4], .Into = &got[5]},
      {.Op = Write::Kind::kGet, .Key = keys[1], .Into = &got[6]},  // after its take
  };
  const std::vector<base::Status> results = store_->Apply(writes);
  ASSERT_EQ(results.size(), std::size(writes));
  // Reading or taking a missing key is still a success inside a batch; its place in got just stays
  // without a value.
  for (const base::Status& st : results) EXPECT_TRUE(st) << st.error().Text();
  // Place 6 reads the key that place 1 has taken, so it must be empty; a store that groups its
  // reads ahead of its takes would fill it.
  const struct {
    size_t At;
    std::optional<std::string> Want;
  } cases[] = {{0, "v-batch:a"},    {1, "v-batch:b"}, {2, std::nullopt}, {3, std::nullopt},
               {4, "v-batch:{x}d"}, {5, "v-batch:e"}, {6, std::nullopt}};
  for (const auto& c : cases) {
    if (!c.Want) {
      EXPECT_FALSE(got[c.At].HasValue()) << c.At;
      continue;
    }
    ASSERT_TRUE(got[c.At].IsText()) << c.At;
    EXPECT_EQ(*got[c.At].Text(), *c.Want) << c.At;
  }
  // A plain read leaves its key, while both takes remove theirs.
  EXPECT_TRUE(store_->Exists(keys[0]));
  EXPECT_FALSE(store_->Exists(keys[1]));
  EXPECT_FALSE(store_->Exists(keys[4]));
  EXPECT_THAT(Members(*store_, "idx"), UnorderedElementsAre("m2"));
}

// "<prefix><i>", built by appending (GCC 12 warns falsely on literal +
// std::string at -O3).
std::string Numbered(std::string_view prefix, size_t i) {
  std::string s(prefix);
  s.append(std::to_string(i));
  return s;
}

TEST_P(StorageContract, ApplyReadsLongRunsOfKeysEachIntoItsOwnPlace) {
  // Runs longer than a store may read in one command, split by a take and a
  // set, with keys present and missing throughout: each read answers its
  // own key as the batch found it, in order.
  constexpr size_t kReads = 700;
  std::vector<std::string> keys;
  for (size_t i = 0; i < kReads; ++i) keys.push_back(Numbered("run:", i));
  // Of every three keys the middle one is missing: 0, 2, 3 and 5 are set, 1 and 4 are not. An
  // answer shifted by one place therefore shows up as a wrong or missing value.
  auto present = [](size_t i) { return i % 3 != 1; };
  for (size_t i = 0; i < kReads; ++i) {
    if (present(i)) {
      ASSERT_TRUE(store_->Set(keys[i], Value(Numbered("v", i)), 60s));
    }
  }
  // Reads 0 to 299 come before the take, 300 to 449 before the set, and 450 to 699 after it,
  // followed by one more read of key 0.
  constexpr size_t kTakeAt = 300, kSetAt = 450;
  // Place 700 gets the taken value and place 701 the last read. The vector must not be resized
  // after this, as the writes hold pointers into it.
  std::vector<Value> got(kReads + 2);
  std::vector<Write> writes;
  // Each built in place: GCC 12 takes the move of a temporary Write's empty
  // Payload for a read of uninitialized memory (-Wmaybe-uninitialized).
  auto add = [&writes](Write::Kind op, std::string_view key, Value* into) -> Write& {
    // The returned reference holds only until the next add, which may make the vector grow and
    // move its elements; the set below is filled in before that.
    Write& w = writes.emplace_back();
    w.Op = op;
    w.Key = key;
    w.Into = into;
    return w;
  };
  for (size_t i = 0; i < kReads; ++i) {
    // Key 0 was already read at i = 0, so that read sees "v0", this take gets the same text, and
    // the final read finds nothing.
    if (i == kTakeAt) add(Write::Kind::kGetDelete, keys[0], &got[kReads]);
    if (i == kSetAt) {
      Write& set = add(Write::Kind::kSet, keys[kReads - 1], nullptr);
      set.Payload = Value("late");
      set.Expiration = 60s;
    }
    add(Write::Kind::kGet, keys[i], &got[i]);
  }
  add(Write::Kind::kGet, keys[0], &got[kReads + 1]);
  const std::vector<base::Status> results = store_->Apply(writes);
  // 700 reads, the take, the set and the final read make 703 statuses, one per write, however the
  // store groups the reads.
  ASSERT_EQ(results.size(), writes.size());
  for (const base::Status& st : results) ASSERT_TRUE(st) << st.error().Text();
  for (size_t i = 0; i < kReads; ++i) {
    std::optional<std::string> want;
    // This case must come first: 699 % 3 is 0, so the key was also set up front, and the last
    // branch would expect the old "v699". The set was queued at 450, ahead of this read.
    if (i == kReads - 1) {
      want = "late";  // read after the set
    } else if (i == 0) {
      want = "v0";  // read before the take
    } else if (present(i)) {
      want = Numbered("v", i);
    }
    if (!want) {
      EXPECT_FALSE(got[i].HasValue()) << i;
      continue;
    }
    ASSERT_TRUE(got[i].IsText()) << i;
    EXPECT_EQ(*got[i].Text(), *want) << i;
  }
  ASSERT_TRUE(got[kReads].IsText());
  EXPECT_EQ(*got[kReads].Text(), "v0");
  EXPECT_FALSE(got[kReads + 1].HasValue());  // taken earlier in the batch
}

TEST_P(StorageContract, ApplyTellsTheIndexSizeOrNothing) {
  ASSERT_TRUE(store_->IndexAdd("idx", "a", 60s));
  // Starts at a number that is neither allowed answer, so a store that leaves it untouched fails.
  size_t members = 99;
  Write add[] = {{.Op = Write::Kind::kIndexAdd,
                  .Key = "idx",
                  .Payload = Value("b"),
                  .Expiration = 60s,
                  .Members = &members}};
  const std::vector<base::Status> results = store_->Apply(add);
  ASSERT_TRUE(results.front()) << results.front().error().Text();
  // "a" and "b" make two; any other count, such as the 1 from before the add, is wrong.
  EXPECT_TRUE(members == 2 || members == 0) << members;  // 0: the store cannot tell
}

TEST_P(StorageContract, IndexTrimEndsThoseThatExpireFirst) {
  ASSERT_TRUE(store_->IndexAdd("idx", "soon", 100s));
  ASSERT_TRUE(store_->IndexAdd("idx", "never", 0s));
  ASSERT_TRUE(store_->IndexAdd("idx", "later", 300s));
  ASSERT_TRUE(store_->IndexAdd("idx", "mid", 200s));
  // Four members with room for four, so nothing may go. This call also finds out whether the store
  // supports trimming: only a "not supported" error skips the test, any other error fails it
  // below.
  auto none = store_->IndexTrim("idx", 4, "");
  if (!none && IsNotSupported(none.error())) GTEST_SKIP() << "the store keeps no bound";
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_THAT(*none, IsEmpty());
  // The members expire in the order soon (100s), mid (200s), later (300s), and never comes last.
  // Keeping two drops the first two.
  auto trimmed = store_->IndexTrim("idx", 2, "");
  ASSERT_TRUE(trimmed) << trimmed.error().Text();
  EXPECT_THAT(*trimmed, UnorderedElementsAre("soon", "mid"));
  EXPECT_THAT(Members(*store_, "idx"), UnorderedElementsAre("never", "later"));
  // The spared member stays whatever its expiry, and counts as kept.
  ASSERT_TRUE(store_->IndexAdd("idx", "new", 50s));
  // By expiry alone "new" with its 50s would go first. Since it is spared and takes one of the two
  // places, the one to go is "later", the earliest of the others.
  auto spared = store_->IndexTrim("idx", 2, "new");
  ASSERT_TRUE(spared) << spared.error().Text();
  EXPECT_THAT(*spared, UnorderedElementsAre("later"));
  EXPECT_THAT(Members(*store_, "idx"), UnorderedElementsAre("never", "new"));
  // With nothing to keep, permanent members go too, and the emptied index loses its key.
  auto all = store_->IndexTrim("idx", 0, "");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_THAT(*all, UnorderedElementsAre("never", "new"));
  EXPECT_FALSE(store_->Exists("idx"));
  auto missing = store_->IndexTrim("nothing", 1, "");
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_THAT(*missing, IsEmpty());
}

TEST_P(StorageContract, ExpireIfLaterOnlyEverLengthensALife) {
  ASSERT_TRUE(store_->Set("k", Value("v"), 100s));
  // The steps work on one entry, each starting from what the one before left: 100s, still 100s,
  // 200s, still 200s, then permanent twice. The lower bounds sit 10s and 50s under the real lives,
  // so a slow run does not fail them.
  const struct {
    Duration To;
    bool Changed;
    std::optional<Duration> AtLeast;  // none: permanent afterwards
  } steps[] = {
      {50s, false, 90s},                                     // sooner: left as it was
      {200s, true, 150s},                                    // later: moved
      {100s, false, 150s},                                   // sooner than the new one
      {0s, true, std::nullopt}, {10s, false, std::nullopt},  // a permanent entry stays so
  };
  for (const auto& step : steps) {
    auto changed = store_->ExpireIfLater("k", step.To);
    ASSERT_TRUE(changed) << changed.error().Text();
    EXPECT_EQ(*changed, step.Changed) << step.To.count();
    auto ttl = store_->TTL("k");
    ASSERT_TRUE(ttl) << ttl.error().Text();
    if (step.AtLeast) {
      EXPECT_GE(*ttl, *step.AtLeast) << step.To.count();
    } else {
      EXPECT_EQ(*ttl, Storage::kNoExpiry) << step.To.count();
    }
  }
  // Moving the expiry must leave the value as it was.
  EXPECT_EQ(*store_->Get("k")->Text(), "v");
  auto missing = store_->ExpireIfLater("none", 10s);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(store_->Exists("none"));
}

TEST_P(StorageContract, IndexRenewNeverBringsBackARemovedMember) {
  ASSERT_TRUE(store_->IndexAdd("idx", "a", 60s));
  auto renewed = store_->IndexRenew("idx", "a", 120s);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_TRUE(*renewed);
  // "b" keeps the index alive once "a" is removed, so the next renewal meets a present index with
  // an absent member. The absent index is tried separately after it.
  ASSERT_TRUE(store_->IndexAdd("idx", "b", 60s));
  ASSERT_TRUE(store_->IndexRemove("idx", "a"));
  renewed = store_->IndexRenew("idx", "a", 120s);
  ASSERT_TRUE(renewed);
  EXPECT_FALSE(*renewed);
  renewed = store_->IndexRenew("no index", "a", 120s);
  ASSERT_TRUE(renewed);
  EXPECT_FALSE(*renewed);
  EXPECT_THAT(Members(*store_, "idx"), UnorderedElementsAre("b"));
  EXPECT_FALSE(store_->Exists("no index"));
}

TEST_P(StorageContract, IndexKeyGoesWithDeleteKeysAndClear) {
  ASSERT_TRUE(store_->IndexAdd("veltra:tokens:1", "a", 60s));
  ASSERT_TRUE(store_->IndexAdd("veltra:tokens:2", "b", 0ns));
  // An index is listed by Keys like any other entry, whether its member expires or not.
  auto keys = store_->Keys("veltra:tokens:*");
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_THAT(*keys, UnorderedElementsAre("veltra:tokens:1", "veltra:tokens:2"));
  // Delete takes the whole index with its members, with no need to remove them one by one.
  ASSERT_TRUE(store_->Delete("veltra:tokens:1"));
  EXPECT_THAT(Members(*store_, "veltra:tokens:1"), IsEmpty());
  ASSERT_TRUE(store_->Clear());
  EXPECT_THAT(Members(*store_, "veltra:tokens:2"), IsEmpty());
  EXPECT_FALSE(store_->Exists("veltra:tokens:2"));
}

TEST_P(StorageContract, IndexAddsFromManyThreadsAllLand) {
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread number makes each member unique, so the threads compete for the one index but
        // not over a member.
        const std::string m = std::to_string(t) + ":" + std::to_string(i);
        EXPECT_TRUE(store_->IndexAdd("idx", m, 60s));
        // Each thread removes every second member it adds, mixing removals into the other threads'
        // adds.
        if (i % 2 == 1) {
          EXPECT_TRUE(store_->IndexRemove("idx", m));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 50 adds is 400, and half are removed, which leaves 200. A lost add makes the
  // count smaller, a lost removal larger.
  EXPECT_EQ(Members(*store_, "idx").size(), size_t{kThreads * kEach / 2});
}

}  // namespace
}  // namespace veltra::core::adapter::testing
