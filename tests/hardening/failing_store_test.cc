/*
 * Checks a store wrapper that injects faults over an in-memory store. A rule matches an operation
 * and a key prefix, other calls reach the wrapped store, and healing drops the rules.
 */
#include "veltra/tests/hardening/failing_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "veltra/storage/memory/memory.h"

namespace veltra::hardening {
namespace {

using Op = FailingStore::Op;

TEST(FailingStoreTest, FailsChosenOperationsOnChosenKeysOnly) {
  FailingStore store(storage::memory::NewStorage());
  const base::Error full("full");
  const base::Error later("later rule");
  store.FailOn(Op::kSet, "a:", full);
  store.FailOn(Op::kSet, "a:b", later);
  store.FailOn(Op::kExists, "", base::Error("unused"));

  const auto hour = std::chrono::hours(1);
  EXPECT_TRUE(store.Set("a:x", "1", hour).error().SameAs(full));
  // The key matches both rules; the one added second, which also has the longer prefix, decides.
  EXPECT_TRUE(store.Set("a:b", "1", hour).error().SameAs(later));
  ASSERT_TRUE(store.Set("b:x", "1", hour).has_value());
  EXPECT_EQ(*store.Get("b:x")->text(), "1");
  EXPECT_FALSE(store.Exists("b:x"));  // Exists answers false instead of failing
  EXPECT_TRUE(store.inner().Exists("b:x"));
  // Failed calls count too: two refused, one stored.
  EXPECT_EQ(store.Calls(Op::kSet), 3u);

  store.Heal();
  EXPECT_TRUE(store.Set("a:x", "2", hour).has_value());
  EXPECT_TRUE(store.Exists("a:x"));
}

}  // namespace
}  // namespace veltra::hardening
