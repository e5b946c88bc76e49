/*
 * Drives a FailingStore wrapped around a new in-memory store to pin down which rule wins, which
 * calls are counted, and what Heal and ResetCalls leave in place.
 */
#include "veltra/core/adapter/testing/failing_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "veltra/storage/memory/memory.h"

namespace veltra::core::adapter::testing {
namespace {

using Op = FailingStore::Op;

TEST(FailingStoreTest, FailsChosenOperationsOnChosenKeysOnly) {
  FailingStore store(storage::memory::NewStorage());
  const base::Error full("full");
  const base::Error later("later rule");
  store.FailOn(Op::kSet, "a:", full);
  // Both rules match "a:b" and the later one is checked first, so that key gets `later`; "a:x"
  // matches only the "a:" rule and gets `full`.
  store.FailOn(Op::kSet, "a:b", later);
  store.FailOn(Op::kExists, "", base::Error("unused"));

  const auto hour = std::chrono::hours(1);
  EXPECT_TRUE(store.Set("a:x", "1", hour).error().SameAs(full));
  EXPECT_TRUE(store.Set("a:b", "1", hour).error().SameAs(later));
  ASSERT_TRUE(store.Set("b:x", "1", hour).has_value());
  EXPECT_EQ(*store.Get("b:x")->Text(), "1");
  EXPECT_FALSE(store.Exists("b:x"));  // Exists answers false instead of failing
  EXPECT_TRUE(store.Inner().Exists("b:x"));
  // Two refused writes and one that went through: a failed call counts too.
  EXPECT_EQ(store.Calls(Op::kSet), 3u);

  store.Heal();
  EXPECT_TRUE(store.Set("a:x", "2", hour).has_value());
  EXPECT_TRUE(store.Exists("a:x"));
}

TEST(FailingStoreTest, HealsOneOperationCountsAndRunsTheHook) {
  FailingStore store(storage::memory::NewStorage());
  const base::Error down("down");
  store.FailOn(Op::kGet, "", down);
  store.FailOn(Op::kDelete, "", down);
  int hooked = 0;
  store.OnSetIfExists([&] { ++hooked; });

  store.Heal(Op::kGet);
  EXPECT_TRUE(store.Get("k").error().Text() != "down");  // missing, not failed
  EXPECT_TRUE(store.Delete("k").error().SameAs(down));
  // has_value() says only that the call did not fail; the bool inside tells whether anything was
  // written.
  EXPECT_TRUE(store.SetIfExists("k", "v", std::chrono::hours(1)).has_value());
  EXPECT_EQ(hooked, 1);
  // One Get, one failed Delete and one SetIfExists.
  EXPECT_EQ(store.Calls(), 3u);
  store.ResetCalls();
  EXPECT_EQ(store.Calls(), 0u);
  EXPECT_EQ(store.Calls(Op::kGet), 0u);
}

}  // namespace
}  // namespace veltra::core::adapter::testing
